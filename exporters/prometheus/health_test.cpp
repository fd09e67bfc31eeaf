/*
 * Checks Judge against a table of states, each with the status and the exact text it must give.
 * The cases sit on both sides of each limit: the start grace, and two and a half intervals at a
 * long and a short interval. Stopping is paired with a fresh document to show that it wins.
 */
#include "health.h"

#include <gtest/gtest.h>

namespace vzprom {
namespace {

// The state is filled by position, so a new or moved field in HealthState shifts the figures of
// the cases.
struct Case {
  const char* name;
  HealthState state;
  int status;
  const char* text;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HealthVerdict : public ::testing::TestWithParam<Case> {};

TEST_P(HealthVerdict, Answers) {
  const Verdict verdict = Judge(GetParam().state);
  EXPECT_EQ(verdict.status, GetParam().status);
  EXPECT_EQ(verdict.text, GetParam().text);
}

// {stopping, hasDocument, sinceDocumentMs, intervalMs, sinceOpenMs, grace}
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthVerdict,
    ::testing::Values(
        Case{"FreshDocument",
             {false, true, 100, 10000, 60000, 30000},
             200,
             "ok"},
        Case{"AtTwoAndAHalfIntervals",
             {false, true, 25000, 10000, 60000, 30000},
             200,
             "ok"},
        Case{"PastTwoAndAHalfIntervals",
             {false, true, 31400, 10000, 60000, 30000},
             503,
             "no statistics document for 31 s: the dispatch loop is stalled"},
        Case{"ShortIntervalLate",
             {false, true, 1300, 500, 60000, 30000},
             503,
             "no statistics document for 1 s: the dispatch loop is stalled"},
        Case{"NoneYetWithinGrace",
             {false, false, 0, 0, 29000, 30000},
             200,
             "ok"},
        Case{"NoneAfterGrace",
             {false, false, 0, 0, 30500, 30000},
             503,
             "no statistics document in the 30 s since the start: the "
             "dispatch loop is stalled, or the core posts none"},
        Case{"Stopping",
             {true, true, 100, 10000, 60000, 30000},
             503,
             "the core is stopping"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // The name becomes part of the test's name, so it must be unique and hold no spaces or
      // dashes.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace vzprom

// Plugins that free a block twice through the release operation: in checking
// mode (VUZOZOR_CHECK_BLOCKS=1) the core names the plugin and the block at
// level 50 and does not free it again, so the events posted after it arrive
// intact. A sanitizer build would catch the double free otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Lines = std::vector<std::string>;

constexpr char kCheckBlocks[] = "VUZOZOR_CHECK_BLOCKS=1";

std::string AddressOf(const void* block) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", block);
  return text;
}

// The producer p posts "first" (kind 1, class 0x100), which only k takes,
// then "go" (kind 2, class 0x1). On each Write k gives back what it holds
// (`release`), then posts "after-1" and "after-2" (kind 0x80, class 0x400),
// which only r takes, so r gets both twice: before and after the mistake.
struct Mistake {
  const char* name;
  const char* keep;     // k's keep directive
  const char* release;  // k's release action
  Lines results;        // k's release results, in order
};

void PrintTo(const Mistake& mistake, std::ostream* out) {
  *out << mistake.name;
}

class DoubleRelease : public testing::TestWithParam<Mistake> {};

TEST_P(DoubleRelease, IsReportedOnceAndLaterEventsArriveIntact) {
  const Mistake& mistake = GetParam();
  CoreSandbox sandbox;
  sandbox.AddProbe("p.so",
                   "id 0x10\n"
                   "on Open post 1 0x100 first\n"
                   "on Open post 2 0x1 go\n"
                   "on Open release fresh\n");  // its own block: freed
  sandbox.AddProbe("k.so", std::string("id 0xA1\nevents 1\n"
                                       "mask 1 0x100\nmask 2 0x1\n") +
                               mistake.keep +
                               "\n"
                               "on Write " +
                               mistake.release +
                               "\n"
                               "on Write post 0x80 0x400 after-1\n"
                               "on Write post 0x80 0x400 after-2\n");
  sandbox.AddProbe("r.so", "id 0xB1\nevents 1\nmask 8 0x400\n");
  CoreProcess core(sandbox, {.terminal = true, .env = {kCheckBlocks}});
  // k's posts are refused once a stop is requested: stop after r has all.
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (CallsOf(ProbeLog(sandbox, "r.so"), "Write").size() < 4 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Errors();
  const std::string output = core.Output();

  const Lines k = ProbeLog(sandbox, "k.so");
  const std::vector<ProbeCall> writes = CallsOf(k, "Write");
  ASSERT_EQ(writes.size(), 2u);
  const std::string first = AddressOf(writes[0].In<_WriteParmsIn>().data);
  EXPECT_EQ(LinesStarting(k, "release result="), mistake.results);

  const Lines reports = LinesWith(output, "which was freed already");
  ASSERT_EQ(reports.size(), 1u) << output;
  EXPECT_NE(reports[0].find("plugin k.so released block " + first),
            std::string::npos)
      << reports[0];
  EXPECT_EQ(ColourOf(reports[0]), kLevel50Colour) << reports[0];

  Lines received;
  for (const std::string& line :
       LinesStarting(ProbeLog(sandbox, "r.so"), "Write-data ")) {
    received.push_back(FromHex(line.substr(line.find(' ') + 1)));
  }
  EXPECT_EQ(received, (Lines{"after-1", "after-2", "after-1", "after-2"}));
  EXPECT_NE(IndexOf(ProbeLog(sandbox, "p.so"), "release result=0"), -1);
  EXPECT_TRUE(LinesWith(output, "leaked").empty()) << output;
}

INSTANTIATE_TEST_SUITE_P(
    CheckingMode, DoubleRelease,
    testing::Values(
        // Kept "first", gives it back twice; gives "go" back at Close.
        Mistake{"KeptAndReleasedTwice",
                "keep 1\non Close release",
                "release twice",
                {"release result=0", "release result=1", "release result=0"}},
        // Never asked to keep "first", which the core freed after Write,
        // and gives it back later all the same.
        Mistake{
            "NotKeptButReleased", "keep 3", "release", {"release result=1"}}),
    [](const testing::TestParamInfo<Mistake>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace vz::vztest

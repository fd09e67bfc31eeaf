// A plugin thread that its Close does not end holds up shut-down: the core
// keeps waiting, since the thread runs the plugin's code, but says after five
// seconds which plugin and which thread it waits for, and again when the
// wait is over.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

struct SlowThread {
  const char* thread;  // as the core names it
  const char* config;  // of slow.so
};

void PrintTo(const SlowThread& slow, std::ostream* out) { *out << slow.thread; }

class ShutdownWait : public testing::TestWithParam<SlowThread> {};

TEST_P(ShutdownWait, PastFiveSecondsIsReportedOnceAndTheCoreStillStops) {
  CoreSandbox sandbox;
  sandbox.AddProbe("slow.so", GetParam().config);
  sandbox.AddProbe("quick.so", "id 0x20\nworker 1\nreader 1\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0) << output;

  const std::string what = std::string("plugin slow.so ") + GetParam().thread;
  const std::vector<std::string> waiting =
      LinesWith(output, " has held up shut-down for ");
  ASSERT_EQ(waiting.size(), 1u) << output;
  EXPECT_NE(waiting[0].find(what + " has held up shut-down for 5 seconds"),
            std::string::npos)
      << waiting[0];
  EXPECT_EQ(ColourOf(waiting[0]), kLevel50Colour) << waiting[0];
  const std::vector<std::string> ended = LinesWith(output, " ended after ");
  ASSERT_EQ(ended.size(), 1u) << output;
  EXPECT_NE(ended[0].find(what + " ended after "), std::string::npos)
      << ended[0];
  EXPECT_EQ(ColourOf(ended[0]), kLevel50Colour) << ended[0];

  // The wait still keeps plugin code from running after Unload.
  const std::vector<std::string> log = ProbeLog(sandbox, "slow.so");
  const long unload = IndexStarting(log, "Unload ");
  ASSERT_NE(unload, -1);
  EXPECT_LT(IndexOf(log, "slept"), unload);
}

// Each slow call sleeps past Close, then records "slept". The carrier is a
// direct request's Read, entered at Open and still running at shut-down.
INSTANTIATE_TEST_SUITE_P(
    Threads, ShutdownWait,
    testing::Values(SlowThread{"worker thread",
                               "id 0x10\nworker 1\non WorkerEnd sleep 6500\n"
                               "on WorkerEnd mark slept\n"},
                    SlowThread{"reader thread",
                               "id 0x10\nreader 1\non ReaderEnd sleep 6500\n"
                               "on ReaderEnd mark slept\n"},
                    SlowThread{
                        "carrier thread",
                        "id 0x10\nreader 1\non Open direct stream=1 4 0 go\n"
                        "on Read sleep 8000\non Read mark slept\n"}),
    [](const testing::TestParamInfo<SlowThread>& info) {
      std::string name = info.param.thread;
      return name.substr(0, name.find(' '));
    });

}  // namespace
}  // namespace vz::vztest

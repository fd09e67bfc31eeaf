// Shut-down while plugin threads post, keep, release, make direct requests
// and log as fast as they can, until their Close.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

constexpr int kProducers = 3;
// Core runs per test; run the test with --gtest_repeat for more.
constexpr int kRounds = 2;

// Each producer's worker posts, requests (so that every producer's Read
// runs on carrier threads, which post two stream events each), logs and
// gives back the blocks it kept; it keeps every second block it receives.
std::string ProducerConfig(int i) {
  return "id " + std::to_string(0x100 + i) +
         "\nworker 1\nreader 1\nevents 1\nquiet 1\nkeep 2 Write\n"
         "on Loop post 4 0 payload\n"
         "on Loop direct stream=1 4 0 go\n"
         "on Loop log 25 busy\n"
         "on Loop release\n"
         "on Loop sleep 5\n"
         "on Read post stream=1 8 0 first\n"
         "on Read post stream=1 8 0 second\n"
         "on Close release\n";
}

void RunOnce() {
  CoreSandbox sandbox;
  for (int i = 0; i < kProducers; ++i) {
    sandbox.AddProbe("p" + std::to_string(i) + ".so", ProducerConfig(i));
  }
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("successfully started", milliseconds(30000)));
  // Let the threads get going; the stop comes in the middle of their work.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(core.Stop(milliseconds(60000)), 0) << core.Errors();

  // Every event accepted by the core reached every subscriber.
  long accepted = 0;
  for (int i = 0; i < kProducers; ++i) {
    accepted +=
        CountOf(ProbeLog(sandbox, "p" + std::to_string(i) + ".so"), "post.0");
  }
  EXPECT_GT(accepted, 0);
  for (int i = 0; i < kProducers; ++i) {
    std::vector<std::string> log =
        ProbeLog(sandbox, "p" + std::to_string(i) + ".so");
    ASSERT_EQ(LinesStarting(log, "counts").size(), 1u) << "p" << i;
    EXPECT_EQ(CountOf(log, "Write.0x4") + CountOf(log, "Write.0x8"), accepted)
        << "p" << i;
    EXPECT_GT(CountOf(log, "Read"), 0) << "p" << i;
  }
  EXPECT_TRUE(LinesWith(core.Output(), "leaked by plugin").empty());
  EXPECT_EQ(core.Errors(), "");
}

TEST(EventStress, ShutdownWhilePluginThreadsWorkLosesNothingAndLeaksNothing) {
  for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
    RunOnce();
  }
}

}  // namespace
}  // namespace vz::vztest

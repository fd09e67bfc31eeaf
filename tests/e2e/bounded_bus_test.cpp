// A subscriber whose Write takes a millisecond beside a producer that posts
// as fast as it can: the core's memory stays bounded, the producer is told,
// the log names both, and a stop ends within its drain time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// Far above what the bound lets the queue hold with small events (a few
// tens of MiB, more under the sanitizers' allocators), far below what an
// unbounded queue reaches in the same time (gigabytes).
constexpr long kResidentLimitKib = 1024 * 1024;
constexpr auto kRunTime = milliseconds(1500);

TEST(BoundedBus, ASlowSubscriberBesideAFloodKeepsMemoryBoundedAndTheStopBrief) {
  CoreSandbox sandbox;
  sandbox.AddProbe("producer.so",
                   "id 0x00100000\nworker 1\nquiet 1\n"
                   "on Loop post 8 0 payload\n");
  sandbox.AddProbe("slow.so",
                   "id 0x00200000\nevents 1\nquiet 1\nmask 4 0xFFFFFFFF\n"
                   "on Write sleep 1\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("successfully started", milliseconds(30000)));

  long peakKib = 0;
  const int64_t end = MonotonicNs() + kRunTime.count() * 1'000'000;
  while (MonotonicNs() < end) {
    const long kib = ResidentKib(core.pid());
    if (kib > peakKib) peakKib = kib;
    // Stop at once rather than let an unbounded queue take the machine.
    ASSERT_LT(kib, kResidentLimitKib) << "resident size in KiB";
    SleepMs(50);
  }
  ASSERT_TRUE(
      core.WaitForOutput("event queue at its bound", milliseconds(10000)))
      << core.Output();

  const int64_t stopAt = MonotonicNs();
  ASSERT_EQ(core.Stop(milliseconds(60000)), 0) << core.Errors();
  const double stopSeconds = (MonotonicNs() - stopAt) / 1e9;
  // The drain's five seconds, then the plugins' Close; far from the hours
  // the backlog would take.
  EXPECT_LT(stopSeconds, 20.0);
  std::printf("[ bounded  ] peak resident %ld KiB, stop %.1f s\n", peakKib,
              stopSeconds);

  const std::string output = core.Output();
  const std::vector<std::string> reports =
      LinesWith(output, "event queue at its bound");
  ASSERT_FALSE(reports.empty());
  std::printf("[ bounded  ] %s\n", reports[0].c_str());
  EXPECT_NE(reports[0].find("producer.so"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("subscriber slow.so spent"), std::string::npos)
      << reports[0];
  EXPECT_EQ(LinesWith(output,
                      "events not delivered within 5 seconds of the "
                      "stop request")
                .size(),
            1u)
      << output;
  EXPECT_GT(CountOf(ProbeLog(sandbox, "producer.so"), "post.5"), 0)
      << "the producer saw no throttled result";
  EXPECT_GT(CountOf(ProbeLog(sandbox, "slow.so"), "Write.0x8"), 100);
  EXPECT_TRUE(LinesWith(output, "leaked by plugin").empty());
}

}  // namespace
}  // namespace vz::vztest

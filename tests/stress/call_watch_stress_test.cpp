// The call watch: one thread makes calls (Begin/End), another checks them
// (Check) against a fake clock that only the calling thread moves. A call is
// "long" when the clock was moved past its stall limit while it ran; no
// other call may ever be reported, a long one at most once, and with the
// names it began with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/call_watch.h"
#include "tests/stress/stress.h"

using namespace vz;

namespace {

constexpr int kCalls = 150000;
constexpr int kNames = 7;
const char* const kPlugins[kNames] = {"a.so", "b.so", "c.so", "d.so",
                                      "e.so", "f.so", "g.so"};
const char* const kEntries[kNames] = {"Write", "IOCTL", "Read", "Open",
                                      "Close", "Load",  "Start"};

struct Reports {
  std::vector<int64_t> checked;  // starts that Check reported
  std::vector<int64_t> ended;    // starts whose End said "reported"
  std::vector<int64_t> longCalls;
  int wrongNames = 0;
};

// Runs kCalls calls, one in `longOneIn` of them long. With `waitForReport`
// a long call ends only once the checker has reported it; otherwise it ends
// at once, racing the checker.
Reports RunCalls(uint32_t longOneIn, bool waitForReport) {
  CallWatch watch;
  std::atomic<int64_t> now{1};
  std::atomic<bool> done{false};
  std::atomic<int64_t> lastReported{0};
  Reports reports;

  std::thread checker([&] {
    CallWatch::Call call;
    while (!done.load(std::memory_order_acquire)) {
      if (!watch.Check(now.load(std::memory_order_acquire), call)) continue;
      reports.checked.push_back(call.startedAt);
      const int name = static_cast<int>(call.startedAt % kNames);
      if (call.plugin != kPlugins[name] || call.entry != kEntries[name]) {
        ++reports.wrongNames;
      }
      lastReported.store(call.startedAt, std::memory_order_release);
    }
  });

  stress::Random random(longOneIn);
  bool lost = false;
  for (int i = 0; i < kCalls && !lost; ++i) {
    // Every call starts after the clock's current reading, so a short call
    // is never older than the limit at any reading the checker may hold.
    const int64_t start = now.load(std::memory_order_relaxed) + 1;
    const int name = static_cast<int>(start % kNames);
    watch.Begin(kPlugins[name], kEntries[name], start);
    const bool isLong = random.OneIn(longOneIn);
    if (isLong) {
      reports.longCalls.push_back(start);
      now.store(start + CallWatch::kStallNs + 1, std::memory_order_release);
      if (waitForReport) {
        lost = !stress::WaitFor([&] {
          return lastReported.load(std::memory_order_acquire) == start;
        });
      }
    } else {
      // Time passes within the limit.
      now.store(start + static_cast<int64_t>(random.Next() % 1000),
                std::memory_order_release);
    }
    CallWatch::Call call;
    if (watch.End(call)) reports.ended.push_back(call.startedAt);
    EXPECT_EQ(call.startedAt, start);
  }
  done.store(true, std::memory_order_release);
  checker.join();
  EXPECT_FALSE(lost) << "a long call was never reported";
  return reports;
}

bool IsSubset(std::vector<int64_t> part, std::vector<int64_t> whole) {
  std::sort(part.begin(), part.end());
  std::sort(whole.begin(), whole.end());
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

std::vector<int64_t> Distinct(std::vector<int64_t> starts) {
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

// Long calls end at once, racing the checker: a report may or may not come,
// but only for a long call, with its own names, and End says "reported"
// only of a call that Check reported.
TEST(CallWatchStress, ReportsOnlyLongCallsWithTheirOwnNames) {
  const Reports reports = RunCalls(2, false);
  EXPECT_EQ(reports.wrongNames, 0);
  EXPECT_TRUE(IsSubset(Distinct(reports.checked), reports.longCalls));
  EXPECT_TRUE(IsSubset(reports.ended, Distinct(reports.checked)));
}

// Check decides on the call it read and marks it reported in one step, so
// an End between the two cannot make a call reported twice, or reported
// while its End says it was not, or leave a mark that keeps the next call
// from being reported.
//
// Every long call waits for its report: each is reported exactly once, its
// End says so, and nothing else is reported.
TEST(CallWatchStress, ReportsEachLongCallOnceAndEndAgrees) {
  const Reports reports = RunCalls(16, true);
  EXPECT_EQ(reports.wrongNames, 0);
  EXPECT_EQ(reports.checked, reports.longCalls);
  EXPECT_EQ(reports.ended, reports.longCalls);
}

// Disabled for the same fault as above. What Check reported and what End
// tells the caller agree: the caller logs the return of exactly the calls
// that the watcher logged as stalled, each once.
TEST(CallWatchStress, EndTellsExactlyTheCallsThatCheckReported) {
  const Reports reports = RunCalls(2, false);
  EXPECT_EQ(reports.checked, Distinct(reports.checked));
  EXPECT_EQ(reports.checked, reports.ended);
}

}  // namespace

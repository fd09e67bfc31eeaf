#include "base/call_watch.h"

#include <gtest/gtest.h>

using namespace vz;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(CallWatch, ReportsAStalledCallOnceAndItsReturn) {
  CallWatch watch;
  CallWatch::Call call{};
  EXPECT_FALSE(watch.Check(100 * kSecond, call));  // nothing in progress

  watch.Begin("slow.so", "Write", 10 * kSecond);
  EXPECT_FALSE(watch.Check(15 * kSecond, call));  // exactly 5 s: not yet
  ASSERT_TRUE(watch.Check(15 * kSecond + 1, call));
  EXPECT_STREQ(call.plugin, "slow.so");
  EXPECT_STREQ(call.entry, "Write");
  EXPECT_EQ(call.startedAt, 10 * kSecond);
  EXPECT_FALSE(watch.Check(20 * kSecond, call));  // once per call
  EXPECT_TRUE(watch.End(call));
  EXPECT_EQ(call.startedAt, 10 * kSecond);
}

TEST(CallWatch, AQuickCallIsNeverReported) {
  CallWatch watch;
  CallWatch::Call call{};
  watch.Begin("fast.so", "IOCTL", 10 * kSecond);
  EXPECT_FALSE(watch.End(call));
  // Fifty seconds after the start, yet End has set the start time back to 0, so no call is in
  // progress.
  EXPECT_FALSE(watch.Check(60 * kSecond, call));
  // The next call starts clean even after a reported one.
  watch.Begin("slow.so", "Write", 70 * kSecond);
  ASSERT_TRUE(watch.Check(80 * kSecond, call));
  EXPECT_TRUE(watch.End(call));
  watch.Begin("fast.so", "Write", 90 * kSecond);
  // False because the previous End also cleared the reported start time.
  EXPECT_FALSE(watch.End(call));
}

// The watchdog's question: stalled for as long as the call runs, whether
// Check has reported it or not, and no longer once it has ended.
TEST(CallWatch, StalledHoldsFromTheLimitUntilTheCallEnds) {
  CallWatch watch;
  CallWatch::Call call{};
  EXPECT_FALSE(watch.Stalled(100 * kSecond));
  watch.Begin("slow.so", "Write", 10 * kSecond);
  EXPECT_FALSE(watch.Stalled(15 * kSecond));
  EXPECT_TRUE(watch.Stalled(15 * kSecond + 1));
  ASSERT_TRUE(watch.Check(16 * kSecond, call));
  EXPECT_TRUE(watch.Stalled(60 * kSecond));
  watch.End(call);
  EXPECT_FALSE(watch.Stalled(60 * kSecond));
}

}  // namespace

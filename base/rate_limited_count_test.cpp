/*
 * Takes one RateLimitedCount through a full interval, with the times passed in.
 */
#include "base/rate_limited_count.h"

#include <gtest/gtest.h>

using namespace vz;

namespace {

constexpr int64_t kSecond = kNanosecondsPerSecond;

TEST(RateLimitedCount, OneLineAnIntervalWithTheCountSinceTheLast) {
  RateLimitedCount limit(kSecond);
  uint64_t count = 0;
  EXPECT_TRUE(limit.Count(count, 10 * kSecond));
  EXPECT_EQ(count, 1u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.Count(count, 10 * kSecond));
  EXPECT_FALSE(limit.Count(count, 11 * kSecond - 1));
  EXPECT_TRUE(limit.Count(count, 11 * kSecond));
  // Five refused at 10 s, one refused a nanosecond before 11 s, and this one.
  EXPECT_EQ(count, 7u);
}

}  // namespace

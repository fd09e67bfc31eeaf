/*
 * Checks that KeyedRateLimit times and counts each key separately until its table is full, using
 * explicit times instead of the clock.
 */
#include "base/keyed_rate_limit.h"

#include <gtest/gtest.h>

#include <string>

using namespace vz;

namespace {

constexpr int64_t kSecond = kNanosecondsPerSecond;

TEST(KeyedRateLimit, EachKeyHasItsOwnIntervalAndCount) {
  KeyedRateLimit limit(kSecond);
  uint64_t count = 0;
  EXPECT_TRUE(limit.Count("a.so", count, 10 * kSecond));
  EXPECT_FALSE(limit.Count("a.so", count, 10 * kSecond));
  // Another plugin's first failure is not hidden by the first one's.
  EXPECT_TRUE(limit.Count("b.so", count, 10 * kSecond));
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(limit.Count("a.so", count, 11 * kSecond));
  // The event refused at 10 s plus this one at 11 s.
  EXPECT_EQ(count, 2u);
}

TEST(KeyedRateLimit, KeysBeyondTheBoundShareOneCount) {
  KeyedRateLimit limit(kSecond);
  uint64_t count = 0;
  for (std::size_t i = 0; i < KeyedRateLimit::kMaxKeys; ++i) {
    EXPECT_TRUE(limit.Count(std::to_string(i).c_str(), count, kSecond));
  }
  // The 256 keys above fill the table, so these three names share one count and interval.
  EXPECT_TRUE(limit.Count("first-beyond", count, kSecond));
  EXPECT_FALSE(limit.Count("second-beyond", count, kSecond));
  EXPECT_TRUE(limit.Count("third-beyond", count, 2 * kSecond));
  // The refused second-beyond plus third-beyond.
  EXPECT_EQ(count, 2u);
}

}  // namespace

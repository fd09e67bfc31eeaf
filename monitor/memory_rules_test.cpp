#include "monitor/memory_rules.h"

#include <gtest/gtest.h>

using namespace vz;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// RAM up to 2 GiB is its own limit and larger machines get 2 GiB, except that x86_64 with more
// than 3 GiB gets 3 GiB.
TEST(HeapLimit, FollowsTotalRamAndMachine) {
  struct Case {
    uint64_t ram;
    const char* machine;
    uint32_t limit;
  } cases[] = {
      {1 * kGiB, "x86_64", static_cast<uint32_t>(1 * kGiB)},
      {2 * kGiB, "x86_64", static_cast<uint32_t>(2 * kGiB)},
      {2 * kGiB + kGiB / 2, "x86_64", 0x80000000u},
      {3 * kGiB, "i686", 0x80000000u},
      {8 * kGiB, "x86_64", 0xC0000000u},
      {8 * kGiB, "i686", 0x80000000u},
      {8 * kGiB, "aarch64", 0x80000000u},
      {64 * kGiB, "x86_64", 0xC0000000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeapLimitFor(c.ram, c.machine), c.limit)
        << c.ram << " bytes on " << c.machine;
  }
}

TEST(Throttling, TurnsOnOnceAndOffAfterTheHoldOff) {
  constexpr int64_t s = 1'000'000'000;
  int64_t since = kNotThrottling;
  EXPECT_EQ(UpdateThrottlingState(since, false, 1 * s),
            ThrottlingChange::kNone);
  EXPECT_EQ(UpdateThrottlingState(since, true, 2 * s),
            ThrottlingChange::kTurnedOn);
  EXPECT_EQ(UpdateThrottlingState(since, true, 3 * s), ThrottlingChange::kNone);
  // Readings that are not low within 60 s of the latest low one change nothing.
  EXPECT_EQ(UpdateThrottlingState(since, false, 62 * s),
            ThrottlingChange::kNone);
  // A low reading restarts the hold-off.
  EXPECT_EQ(UpdateThrottlingState(since, true, 62 * s + 1),
            ThrottlingChange::kNone);
  // The latest low reading came at 62 s and 1 ns, so the hold-off is still 1 ns short here and
  // ends with the next call.
  EXPECT_EQ(UpdateThrottlingState(since, false, 122 * s),
            ThrottlingChange::kNone);
  EXPECT_EQ(UpdateThrottlingState(since, false, 122 * s + 1),
            ThrottlingChange::kTurnedOff);
  EXPECT_EQ(since, kNotThrottling);
  // The turn-off is reported once; back at kNotThrottling, further normal readings give kNone.
  EXPECT_EQ(UpdateThrottlingState(since, false, 200 * s),
            ThrottlingChange::kNone);
}

// The wall clock's move less the time that passed, rounded: the readings
// are whole seconds, so one second either way is no move.
TEST(WallClock, StepIsTheMoveAgainstTheElapsedTime) {
  constexpr int64_t kMs = 1'000'000;
  struct Case {
    std::time_t previous, now;
    int64_t elapsedNs;
    int32_t step;
  } cases[] = {
      {1000, 1000, 100 * kMs, 0},   // an ordinary tick
      {1000, 1001, 100 * kMs, 1},   // the second turned over
      {1000, 1005, 5050 * kMs, 0},  // a stopped process, a slow call
      {1000, 1006, 5050 * kMs, 1},
      {1000, 1020, 20000 * kMs, 0},   // the same, 20 seconds
      {1000, 1021, 19950 * kMs, 1},   // within the second in progress
      {1000, 4600, 100 * kMs, 3600},  // set forward by an hour
      {1000, 4601, 100 * kMs, 3601},
      {1000, 990, 100 * kMs, -10},     // set back by 10 seconds
      {1000, 1000, 3000 * kMs, -3},    // set back while the process stood
      {-10, INT32_MAX, 0, INT32_MAX},  // saturated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.previous << " -> " << c.now << " in "
                                    << c.elapsedNs << " ns");
    EXPECT_EQ(WallClockStep(c.previous, c.now, c.elapsedNs), c.step);
  }
}

}  // namespace

/*
 * Calls the rules with chosen RAM sizes, machine names and times, so the results don't depend on
 * the machine or clock of the test run. The throttling test carries one state variable through a
 * whole episode, so its steps build on each other and their order matters.
 */
#include "monitor/memory_rules.h"

#include <gtest/gtest.h>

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

TEST(WallClock, StepIsTruncatedSeconds) {
  EXPECT_EQ(WallClockStep(1000, 1001), 1);
  EXPECT_EQ(WallClockStep(1000, 4600), 3600);
  // A clock set back gives a negative step, which Monitor::Tick reports too.
  EXPECT_EQ(WallClockStep(1000, 990), -10);
  EXPECT_EQ(WallClockStep(1000, 1000), 0);
}

}  // namespace

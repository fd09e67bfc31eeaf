#include "base/thread_role.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vz;

namespace {

ThreadRole testRole("test");

// The mistake the analysis refuses at compile time, made at run time.
void TakeTwice() NO_THREAD_SAFETY_ANALYSIS {
  testRole.Acquire();
  testRole.Acquire();
}

// A role taken by two threads at once would let both run what only one may:
// the second taking fails loudly in every build, not only where asserts are.
TEST(ThreadRoleDeathTest, ASecondThreadTakingAHeldRoleAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScopedThreadRole held(testRole);
        std::thread([] { ScopedThreadRole again(testRole); }).join();
      },
      "the test role was taken while a thread held it");
}

TEST(ThreadRoleDeathTest, TheHolderTakingItAgainAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TakeTwice(), "the test role was taken while a thread held it");
}

TEST(ThreadRole, OneThreadAfterAnotherMayTakeIt) {
  std::thread([] { ScopedThreadRole first(testRole); }).join();
  std::thread([] {
    ScopedThreadRole second(testRole);
    testRole.AssertHeld();
  }).join();
}

}  // namespace

// The periodic monitor, seen from outside the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "tests/e2e/core_process.h"

namespace vz::vztest {
namespace {

// The core's wall clock is moved by a preloaded shim reading an offset
// file; the machine's clock is never touched.
TEST(Monitor, ReportsWallClockJumpsBothWays) {
  CoreSandbox sandbox;
  const std::string offsetFile = sandbox.root() + "/clock-offset";
  // Replaced whole, so the core never reads a half-written file.
  auto setOffset = [&](long seconds) {
    std::ofstream(offsetFile + ".new", std::ios::trunc) << seconds << "\n";
    std::rename((offsetFile + ".new").c_str(), offsetFile.c_str());
  };
  setOffset(0);
  CoreProcess core(
      sandbox,
      {.terminal = true,
       .env = {"LD_PRELOAD=" + ClockShimPath(),
               "VZ_CLOCK_OFFSET_FILE=" + offsetFile,
               // A sanitizer runtime must otherwise come first.
               "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"}});
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  std::this_thread::sleep_for(milliseconds(300));
  setOffset(3600);
  ASSERT_TRUE(core.WaitForOutput("system time changed by", kLongWait));
  std::this_thread::sleep_for(milliseconds(300));
  setOffset(3590);
  ASSERT_TRUE(core.WaitForOutput("system time changed by -", kLongWait));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(core.Stop(), 0);

  std::vector<std::string> jumps =
      LinesWith(core.Output(), "system time changed by");
  ASSERT_EQ(jumps.size(), 2u) << core.Output();
  // One second may pass between the two readings of a jump.
  EXPECT_TRUE(jumps[0].find("changed by 3600 seconds") != std::string::npos ||
              jumps[0].find("changed by 3601 seconds") != std::string::npos)
      << jumps[0];
  EXPECT_TRUE(jumps[1].find("changed by -10 seconds") != std::string::npos ||
              jumps[1].find("changed by -9 seconds") != std::string::npos)
      << jumps[1];
  EXPECT_NE(jumps[0].find("\x1b[33m"), std::string::npos);
}

// Both clocks move on while the process stands still: no clock change.
TEST(Monitor, APausedProcessIsNoChangeOfTheTime) {
  CoreSandbox sandbox;
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  std::this_thread::sleep_for(milliseconds(300));
  core.Signal(SIGSTOP);
  std::this_thread::sleep_for(milliseconds(3200));
  core.Signal(SIGCONT);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(core.Stop(), 0);
  EXPECT_TRUE(LinesWith(core.Output(), "system time changed").empty())
      << core.Output();
}

}  // namespace
}  // namespace vz::vztest

// Memory throttling with the real allocator statistic: a plugin takes more
// address space than the heap limit (without touching it) and gives it back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/e2e/core_process.h"

namespace vz::vztest {
namespace {

using Clock = std::chrono::steady_clock;

bool WaitForLine(const CoreSandbox& sandbox, const std::string& text,
                 milliseconds timeout) {
  const std::string log = sandbox.pluginsDir() + "/hog.so.log";
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (sandbox.ReadFile(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// Slow: throttling ends only 60 seconds after the last low reading.
TEST(Throttling, FollowsTheHeapWithItsHoldOff) {
#ifndef VZ_TEST_CORE_HAS_TCMALLOC
  GTEST_SKIP() << "this core does not run on tcmalloc, so it checks no heap";
#endif
  CoreSandbox sandbox;
  std::filesystem::copy_file(VZ_TEST_HOG_PLUGIN,
                             sandbox.pluginsDir() + "/hog.so");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  const int fd = core.supervisor();
  constexpr uint32_t kHog = 0x00200000;  // plugin number 2
  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(7, 0, "rodere")));
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  ASSERT_TRUE(WaitForLine(sandbox, "Throttling=\"0\"", kLongWait));

  // More than any heap limit the core derives (3 GiB at most), yet little
  // enough for the address space of a 32-bit core.
  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(5, kHog, "alloc 3489660928")));
  ASSERT_TRUE(WaitForLine(sandbox, "allocated", kLongWait));
  ASSERT_TRUE(core.WaitForOutput(
      "available system memory is low, throttling video", kLongWait));
  ASSERT_TRUE(WaitForLine(sandbox, "Throttling=\"1\"", kLongWait));
  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(5, kHog, "gate")));
  ASSERT_TRUE(WaitForLine(sandbox, "gate result=5", kLongWait));

  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(5, kHog, "free")));
  ASSERT_TRUE(WaitForLine(sandbox, "freed", kLongWait));
  const auto freed = Clock::now();
  ASSERT_TRUE(core.WaitForOutput(
      "available system memory ok, not throttling video", milliseconds(90000)));
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - freed).count(), 58.0);
  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(5, kHog, "gate")));
  ASSERT_TRUE(WaitForLine(sandbox, "gate result=0", kLongWait));
  EXPECT_EQ(core.Stop(), 0);

  const std::string output = core.Output();
  EXPECT_EQ(LinesWith(output, "throttling video").size(), 2u);
  std::vector<std::string> documents = LinesWith(
      sandbox.ReadFile(sandbox.pluginsDir() + "/hog.so.log"), "document ");
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_NE(documents[0].find("Throttling=\"0\""), std::string::npos);
  EXPECT_NE(documents[1].find("Throttling=\"1\""), std::string::npos);
  EXPECT_NE(documents[2].find("Throttling=\"0\""), std::string::npos);
}

}  // namespace
}  // namespace vz::vztest

// Plugin calls that hold up the dispatch loop or the I/O thread are reported.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/e2e/core_process.h"

namespace vztest {
namespace {

TEST(Stall, ADispatchCallRunningPastFiveSecondsIsReportedAndSoIsItsReturn) {
  CoreSandbox sandbox;
  sandbox.AddProbe("a-poster.so", "id 0x10000\non Open post 0x4 0 wake\n");
  // Write sleeps 1.5 seconds past the five-second limit, so the first report must come while the
  // call still runs; the return is then given in whole seconds, 6500 ms as 6.
  sandbox.AddProbe("b-slow.so", "id 0x20000\nevents 1\non Write sleep 6500\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("plugin b-slow.so Write has been running for ",
                                 kLongWait));
  ASSERT_TRUE(core.WaitForOutput(
      "plugin b-slow.so Write returned after 6 seconds", kLongWait));
  EXPECT_EQ(core.Stop(), 0);
  const std::vector<std::string> running =
      LinesWith(core.Output(), "has been running");
  ASSERT_EQ(running.size(), 1u);
  // A check that comes late in the 6.5-second call may already read 6.
  EXPECT_TRUE(running[0].find("for 5 seconds") != std::string::npos ||
              running[0].find("for 6 seconds") != std::string::npos)
      << running[0];
  EXPECT_NE(running[0].find("\x1b[33m"), std::string::npos);
}

TEST(Stall, ASlowForwardIsReportedWhenItReturns) {
  CoreSandbox sandbox;
  // Past five seconds by half a second, which the whole-second figure drops: 5500 ms reads as 5.
  sandbox.AddProbe("slow.so", "id 0x10000\non Ioctl sleep 5500\n");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  // The first word counts the 16-byte header and the payload: 22 is 16 plus the six letters
  // appended below.
  uint32_t identity[4] = {22, 0, 7, 0};
  uint32_t packet[4] = {16, 0x00100000, 5, 0};
  std::string record(reinterpret_cast<char*>(identity), 16);
  record += "rodere";
  record.append(reinterpret_cast<char*>(packet), 16);
  // Both packets go in one record, identity first; with MSG_NOSIGNAL a closed peer fails this
  // assertion instead of killing the test binary with SIGPIPE.
  ASSERT_EQ(send(core.supervisor(), record.data(), record.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(record.size()));
  ASSERT_TRUE(
      core.WaitForOutput("plugin slow.so ipc ioctl took 5 seconds", kLongWait));
  EXPECT_EQ(core.Stop(), 0);
}

}  // namespace
}  // namespace vztest

// Blocks plugins send to the supervisor while the core shuts down: those
// from Close still go out, in order, before the I/O thread stops; those it
// can no longer write (from Unload, or with no pipe) are refused, the first
// of each sender and reason with a line that names the sender and the length.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/core_process.h"

namespace vz::vztest {
namespace {

constexpr char kYellow[] = "\x1b[33m";  // the colour of level 50

// Reads records from the supervisor's end until it has `count`, or none
// came for `firstWait` before the first or for a second after one.
std::vector<std::string> ReceiveRecords(int fd, std::size_t count,
                                        milliseconds firstWait) {
  std::vector<std::string> records;
  while (records.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    const milliseconds wait = records.empty() ? firstWait : milliseconds(1000);
    if (poll(&ready, 1, static_cast<int>(wait.count())) != 1) break;
    std::string record(70000, '\0');
    const ssize_t n = recv(fd, record.data(), record.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    record.resize(static_cast<std::size_t>(n));
    records.push_back(record);
  }
  return records;
}

std::string ProbeCalls(const CoreSandbox& sandbox) {
  return sandbox.ReadFile(sandbox.pluginsDir() + "/probe.so.log");
}

// Far more blocks than the socket's buffers hold are sent from Close while
// the supervisor reads: every one arrives, in the order of the sends, and
// every one was answered 0. A send from Unload is refused and logged.
TEST(CloseSend, BlocksFromCloseGoOutInOrderAndUnloadsAreRefused) {
  constexpr int kBlocks = 3000;
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so",
                   "id 0x00450000\n"
                   "on Close repeat 3000 send seq=1\n"
                   "on Unload send after unload\n");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));

  std::vector<std::string> records;
  std::thread supervisor([&] {
    // Until the core is stopping, nothing comes.
    records = ReceiveRecords(core.supervisor(), kBlocks + 1, kLongWait);
  });
  EXPECT_TRUE(SignalUntilStopping(core, SIGTERM));
  supervisor.join();
  EXPECT_EQ(core.WaitExit(kLongWait), 0);

  ASSERT_EQ(records.size(), static_cast<std::size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i) {
    const std::string& record = records[i];
    ASSERT_EQ(record.substr(record.rfind(' ') + 1), std::to_string(i + 1))
        << record;
  }
  const std::string calls = ProbeCalls(sandbox);
  EXPECT_NE(calls.find("repeat send results=0*3000"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("send result=1"), std::string::npos) << calls;
  const std::vector<std::string> refused = LinesWith(
      core.Output(),
      "ipc send of 12 bytes from module 00450000 refused: the core has "
      "stopped writing to the supervisor");
  ASSERT_EQ(refused.size(), 1u) << core.Output();
  EXPECT_NE(refused[0].find(kYellow), std::string::npos) << refused[0];
  EXPECT_TRUE(LinesWith(core.Output(), "never written").empty())
      << core.Output();
}

// Without a supervisor every send is refused, from Open, Close and Unload
// alike.
TEST(CloseSend, WithoutAPipeEverySendIsRefusedAndLogged) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so",
                   "id 0x00460000\n"
                   "on Open send from open\n"
                   "on Close send from close\n"
                   "on Unload send from unload\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  EXPECT_EQ(core.Stop(), 0);
  EXPECT_EQ(LinesWith(ProbeCalls(sandbox), "send result=1").size(), 3u)
      << ProbeCalls(sandbox);
  // The first is logged; the two after it, for the same reason, are counted
  // in one line at the end, so that a plugin that keeps sending does not
  // flood the log.
  EXPECT_EQ(LinesWith(core.Output(),
                      "ipc send of 9 bytes from module 00460000 "
                      "refused: there is no supervisor pipe")
                .size(),
            1u)
      << core.Output();
  EXPECT_EQ(LinesWith(core.Output(), " refused: ").size(), 1u) << core.Output();
  EXPECT_EQ(LinesWith(core.Output(),
                      "ipc send: 2 more sends of 21 bytes in "
                      "all were refused after the first")
                .size(),
            1u)
      << core.Output();
}

// A supervisor that has stopped reading holds the shut-down only for a
// while; the blocks that could not go out are counted in one line.
TEST(CloseSend, ASupervisorThatDoesNotReadCostsABoundedWaitAndALine) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so",
                   "id 0x00480000\n"
                   "on Close repeat 3000 send seq=1\n");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  EXPECT_EQ(core.Stop(), 0);
  const std::string calls = ProbeCalls(sandbox);
  EXPECT_NE(calls.find("repeat send results=0*3000"), std::string::npos)
      << calls;
  const std::size_t written =
      ReceiveRecords(core.supervisor(), 3000, milliseconds(0)).size();
  ASSERT_LT(written, 3000u);
  EXPECT_EQ(
      LinesWith(core.Output(),
                "ipc send: " + std::to_string(3000 - written) + " blocks of")
          .size(),
      1u)
      << core.Output();
}

}  // namespace
}  // namespace vz::vztest

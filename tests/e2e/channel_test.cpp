// The supervisor channel, driven from the test's end of a real socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Clock = std::chrono::steady_clock;

class Channel : public ::testing::Test {
 protected:
  // A started core with one probe, plugin number 0x123, and the identity sent.
  void StartWithProbe(const std::string& extra = "") {
    sandbox_.AddProbe("probe.so", "id 0x01230005\n" + extra);
    core_ = std::make_unique<CoreProcess>(
        sandbox_, CoreOptions{.terminal = true, .supervisorPipe = true});
    EXPECT_TRUE(SendToCore(core_->supervisor(), IdentityPacket()));
    ASSERT_TRUE(core_->WaitForOutput("successfully started", kLongWait));
  }

  // Waits until the probe has received `count` packets.
  std::vector<std::string> WaitForPackets(std::size_t count) {
    auto deadline = Clock::now() + kLongWait;
    std::vector<std::string> packets;
    while (Clock::now() < deadline) {
      packets = ForwardedPackets(sandbox_, "probe.so");
      if (packets.size() >= count) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return packets;
  }

  CoreSandbox sandbox_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(Channel, FramesPacketsWhateverTheRecords) {
  StartWithProbe();
  const int fd = core_->supervisor();
  const std::string a = SupervisorPacket(5, 0x12300000, "first");
  const std::string b = SupervisorPacket(6, 0x12300001, "second");
  const std::string empty = SupervisorPacket(9, 0x12300000, "");
  const std::string full =
      SupervisorPacket(5, 0x12300000, std::string(65536 - 16, 'x'));
  const std::string split =
      SupervisorPacket(5, 0x12300000, "split across records");

  EXPECT_TRUE(SendToCore(fd, a + b));  // two packets in one record
  // A packet over two records.
  EXPECT_TRUE(SendToCore(fd, split.substr(0, 10)));
  EXPECT_TRUE(SendToCore(fd, split.substr(10)));
  EXPECT_TRUE(SendToCore(fd, empty));  // header only
  EXPECT_TRUE(SendToCore(fd, full));   // fills the whole buffer

  std::vector<std::string> packets = WaitForPackets(5);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(packets[0], HexOf(a));
  EXPECT_EQ(packets[1], HexOf(b));
  EXPECT_EQ(packets[2], HexOf(split));
  EXPECT_EQ(packets[3], HexOf(empty));
  EXPECT_EQ(packets[4], HexOf(full));
  EXPECT_EQ(core_->Stop(), 0);
}

TEST_F(Channel, BadLengthsEmptyTheBufferAndReadingGoesOn) {
  StartWithProbe();
  const int fd = core_->supervisor();
  const std::string good = SupervisorPacket(5, 0x12300000, "after");
  for (uint32_t length : {65537u, 15u, 0u}) {
    SCOPED_TRACE(length);
    // The rest of the record is discarded with the bad header.
    EXPECT_TRUE(SendToCore(
        fd, SupervisorPacketClaiming(length, 5, 0x12300000, "lost") + good));
  }
  EXPECT_TRUE(SendToCore(fd, good));
  std::vector<std::string> packets = WaitForPackets(1);
  ASSERT_EQ(packets.size(), 1u);
  auto deadline = Clock::now() + kLongWait;
  while (LinesWith(core_->Output(), "bad ipc packet length").size() < 3 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(LinesWith(core_->Output(), "bad ipc packet length").size(), 3u);
  EXPECT_EQ(packets[0], HexOf(good));
  EXPECT_EQ(core_->Stop(), 0);
}

TEST_F(Channel, ForwardsByPluginNumberOnly) {
  sandbox_.AddProbe("other.so", "id 0x04560000\n");
  StartWithProbe();
  const int fd = core_->supervisor();
  // An identity of header size only is forwarded like any other packet.
  const std::string shortIdentity = SupervisorPacket(7, 0x12300000, "");
  EXPECT_TRUE(SendToCore(fd, SupervisorPacket(5, 0x77700000, "nobody") +
                                 shortIdentity +
                                 SupervisorPacket(5, 0x12300000, "mine")));
  std::vector<std::string> packets = WaitForPackets(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], HexOf(shortIdentity));
  EXPECT_EQ(packets[1], HexOf(SupervisorPacket(5, 0x12300000, "mine")));
  EXPECT_TRUE(ForwardedPackets(sandbox_, "other.so").empty());
  EXPECT_EQ(core_->Stop(), 0);
}

TEST_F(Channel, FailedForwardIsLogged) {
  StartWithProbe("result Ioctl 3 0\n");
  EXPECT_TRUE(
      SendToCore(core_->supervisor(), SupervisorPacket(5, 0x12300000, "x")));
  EXPECT_TRUE(core_->WaitForOutput(
      "plugin probe.so ipc ioctl returned 3 error 0", kLongWait));
  EXPECT_EQ(core_->Stop(), 0);
}

TEST_F(Channel, StopPacketStillLetsLaterPacketsThrough) {
  StartWithProbe();
  const std::string after = SupervisorPacket(5, 0x12300000, "after stop");
  EXPECT_TRUE(
      SendToCore(core_->supervisor(), SupervisorPacket(8, 0, "") + after));
  EXPECT_EQ(core_->WaitExit(kLongWait), 0);
  std::vector<std::string> packets = ForwardedPackets(sandbox_, "probe.so");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], HexOf(after));
  EXPECT_NE(core_->Output().find("stopping core version"), std::string::npos);
}

// Receives one record from the core, waiting up to the timeout.
std::string ReceiveRecord(int fd, milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return "<none>";
  std::string record(70000, '\0');
  ssize_t n = recv(fd, record.data(), record.size(), 0);
  record.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return record;
}

// "<n> x <byte>" for a record of n equal bytes, so that a failure prints
// something readable; the sender's blocks are all of this shape.
std::string Shape(const std::string& record) {
  if (record == "<none>") return record;
  char fill[8] = "";
  if (!record.empty()) {
    std::snprintf(fill, sizeof fill, " x %02x",
                  static_cast<unsigned char>(record[0]));
  }
  for (char c : record) {
    if (c != record[0]) return std::to_string(record.size()) + " mixed";
  }
  return std::to_string(record.size()) + fill;
}

// The shape of a block of `bytes` filled with `fill`.
std::string Shape(std::size_t bytes, int fill) {
  return Shape(std::string(bytes, static_cast<char>(fill)));
}

// A started core with the sender plugin (plugin number 3) on the pipe.
std::unique_ptr<CoreProcess> StartWithSender(CoreSandbox& sandbox,
                                             CoreOptions options = {}) {
  std::filesystem::copy_file(VZ_TEST_SENDER_PLUGIN,
                             sandbox.pluginsDir() + "/sender.so");
  options.terminal = true;
  options.supervisorPipe = true;
  auto core = std::make_unique<CoreProcess>(sandbox, options);
  EXPECT_TRUE(SendToCore(core->supervisor(), SupervisorPacket(7, 0, "rodere")));
  EXPECT_TRUE(core->WaitForOutput("successfully started", kLongWait));
  return core;
}

// Asks the sender for `count` blocks of `bytes` each.
bool AskSender(CoreProcess& core, int count, int bytes) {
  return SendToCore(core.supervisor(),
                    SupervisorPacket(5, 0x00300000,
                                     "send " + std::to_string(count) + " " +
                                         std::to_string(bytes)));
}

// The results of the sender's send calls, once there are `count` of them.
std::vector<std::string> SendResults(const CoreSandbox& sandbox,
                                     std::size_t count) {
  auto deadline = Clock::now() + kLongWait;
  std::vector<std::string> results;
  while (Clock::now() < deadline) {
    results =
        LinesWith(sandbox.ReadFile(sandbox.pluginsDir() + "/sender.so.log"),
                  "send result=");
    if (results.size() >= count) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return results;
}

TEST(ChannelWriter, BlocksReachTheSupervisorUnchangedAndInOrder) {
  CoreSandbox sandbox;
  std::unique_ptr<CoreProcess> core = StartWithSender(sandbox);
  const int fd = core->supervisor();
  EXPECT_TRUE(AskSender(*core, 50, 1024));
  for (int i = 0; i < 50; ++i) {
    std::string record = ReceiveRecord(fd, kLongWait);
    ASSERT_EQ(Shape(record), Shape(1024, i)) << "block " << i;
  }
  // A block larger than a record goes out as records of at most 64 KiB.
  EXPECT_TRUE(AskSender(*core, 1, 70000));
  EXPECT_EQ(Shape(ReceiveRecord(fd, kLongWait)), Shape(65536, 0));
  EXPECT_EQ(Shape(ReceiveRecord(fd, kLongWait)), Shape(70000 - 65536, 0));
  EXPECT_EQ(core->Stop(), 0);
  const std::string results =
      sandbox.ReadFile(sandbox.pluginsDir() + "/sender.so.log");
  EXPECT_EQ(LinesWith(results, "send result=0").size(), 51u);
}

// An empty record reads as the end of the connection on the far end.
TEST(ChannelWriter, AnEmptyBlockIsRefusedAndNeverSent) {
  CoreSandbox sandbox;
  std::unique_ptr<CoreProcess> core = StartWithSender(sandbox);
  EXPECT_TRUE(AskSender(*core, 1, 0));
  EXPECT_TRUE(AskSender(*core, 2, 100));
  EXPECT_EQ(SendResults(sandbox, 3),
            (std::vector<std::string>{"send result=1", "send result=0",
                                      "send result=0"}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Shape(ReceiveRecord(core->supervisor(), kLongWait)),
              Shape(100, i))
        << "block " << i;
  }
  EXPECT_EQ(core->Stop(), 0);
  EXPECT_EQ(core->Output().find("pipe disconnected"), std::string::npos);
}

// The core's end arrives with a send buffer too small for a 40,000-byte
// record; every block still arrives whole and in order.
TEST(ChannelWriter, LargeBlocksGetThroughASmallSendBuffer) {
  CoreSandbox sandbox;
  std::unique_ptr<CoreProcess> core =
      StartWithSender(sandbox, {.coreSendBuffer = 8192});
  const int fd = core->supervisor();
  EXPECT_TRUE(AskSender(*core, 3, 40000));
  EXPECT_TRUE(AskSender(*core, 1, 70000));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Shape(ReceiveRecord(fd, kLongWait)), Shape(40000, i))
        << "block " << i;
  }
  EXPECT_EQ(Shape(ReceiveRecord(fd, kLongWait)), Shape(65536, 0));
  EXPECT_EQ(Shape(ReceiveRecord(fd, kLongWait)), Shape(70000 - 65536, 0));
  EXPECT_EQ(SendResults(sandbox, 4),
            std::vector<std::string>(4, "send result=0"));
  EXPECT_EQ(core->Stop(), 0);
  EXPECT_TRUE(LinesWith(core->Output(), "send buffer").empty())
      << core->Output();
}

// The core's end stops taking writes while the supervisor is still there:
// one critical line, then every send is refused; packets still come in.
TEST(ChannelWriter, AFailedWriteIsLoggedOnceAndLaterSendsAreRefused) {
  CoreSandbox sandbox;
  std::unique_ptr<CoreProcess> core =
      StartWithSender(sandbox, {.keepCoreEnd = true});
  ASSERT_EQ(shutdown(core->coreEnd(), SHUT_WR), 0);
  // One block: the packet call runs beside the writer, so a second block
  // could meet the failure already.
  EXPECT_TRUE(AskSender(*core, 1, 100));
  ASSERT_TRUE(core->WaitForOutput("ipc pipe write failed", kLongWait));
  EXPECT_TRUE(AskSender(*core, 2, 100));
  EXPECT_EQ(SendResults(sandbox, 3),
            (std::vector<std::string>{"send result=0", "send result=1",
                                      "send result=1"}));
  EXPECT_EQ(core->Stop(), 0);
  const std::vector<std::string> failed =
      LinesWith(core->Output(), "ipc pipe write failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("\x1b[31m"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(std::strerror(EPIPE)), std::string::npos)
      << failed[0];
  EXPECT_EQ(core->Output().find("pipe disconnected"), std::string::npos);
}

TEST(ChannelWriter, SendsAreRefusedWithoutAPipe) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so", "id 0x10000\non Open send hello\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  EXPECT_EQ(core.Stop(), 0);
  EXPECT_NE(sandbox.ReadFile(sandbox.pluginsDir() + "/probe.so.log")
                .find("send result=1"),
            std::string::npos);
}

TEST(ChannelSetup, RefusesADescriptorThatIsNotASeqPacketSocket) {
  CoreSandbox sandbox;
  // Standard input (/dev/null) and standard error (a pipe).
  for (const char* fd : {"0", "2"}) {
    CoreProcess core(sandbox, {.terminal = true, .args = {fd}});
    EXPECT_EQ(core.WaitExit(kLongWait), 2) << fd;
    EXPECT_EQ(core.Errors(), "failed to initialize core\n");
    EXPECT_NE(core.Output().find("\x1b[31m"), std::string::npos);
    EXPECT_NE(core.Output().find(std::string("failed to open ipc pipe: "
                                             "descriptor ") +
                                 fd + ": Socket operation on non-socket"),
              std::string::npos)
        << core.Output();
  }
}

// Seconds from start to the start-up line.
double SecondsToStart(CoreProcess& core) {
  auto started = Clock::now();
  EXPECT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  return std::chrono::duration<double>(Clock::now() - started).count();
}

TEST(StartupWait, EndsAtTheIdentityEvenWhenItCameFirst) {
  CoreSandbox sandbox;
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  // Sent before the core could possibly wait for it.
  EXPECT_TRUE(SendToCore(core.supervisor(), SupervisorPacket(7, 0, "rodere")));
  EXPECT_LT(SecondsToStart(core), 8.0);
  EXPECT_EQ(core.Stop(), 0);
}

TEST(StartupWait, WaitsTenSecondsWithoutIdentityWhateverPluginsLog) {
  CoreSandbox sandbox;
  sandbox.AddProbe("chatty.so",
                   "id 0x10000\nworker 1\n"
                   "on Worker sleep 300\non Worker log 50 still loading\n"
                   "on Worker post 0x4 0 event\n");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  EXPECT_GE(SecondsToStart(core), 9.5);
  EXPECT_NE(core.Output().find("still loading"), std::string::npos);
  EXPECT_EQ(core.Stop(), 0);
}

TEST(StartupWait, AStopEndsIt) {
  CoreSandbox sandbox;
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  std::this_thread::sleep_for(milliseconds(200));
  core.Signal(SIGTERM);
  EXPECT_LT(SecondsToStart(core), 8.0);
  EXPECT_EQ(core.WaitExit(kLongWait), 0);
}

// Slow: the core pauses a minute before closing its plugins.
TEST(PipeLost, PausesAMinuteThatSignalsDoNotShorten) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so", "id 0x10000\n");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  EXPECT_TRUE(SendToCore(core.supervisor(), SupervisorPacket(7, 0, "rodere")));
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  // Half a packet, then a record of no bytes: the pipe is lost all the same.
  EXPECT_TRUE(
      SendToCore(core.supervisor(),
                 SupervisorPacket(5, 0x10000, "partial").substr(0, 12)));
  EXPECT_TRUE(SendToCore(core.supervisor(), ""));
  auto lost = Clock::now();
  ASSERT_TRUE(core.WaitForOutput("rodere ipc pipe disconnected", kLongWait));
  ASSERT_TRUE(core.WaitForOutput(
      "sleeping for one minute to allow active watchdogs to expire...",
      kLongWait));
  ASSERT_TRUE(core.WaitForOutput("stopping core version", kLongWait));
  core.Signal(SIGTERM);
  core.Signal(SIGINT);
  EXPECT_EQ(core.WaitExit(milliseconds(120000)), 0);
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - lost).count(), 59.5);
  const std::string calls =
      sandbox.ReadFile(sandbox.pluginsDir() + "/probe.so.log");
  EXPECT_NE(calls.find("Close "), std::string::npos);
  // The partial packet was never handed on.
  EXPECT_TRUE(ForwardedPackets(sandbox, "probe.so").empty());
}

}  // namespace
}  // namespace vz::vztest

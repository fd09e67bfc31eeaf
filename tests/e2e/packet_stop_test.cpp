// A stop while a plugin is inside a supervisor packet's call, and packets
// that come for a plugin whose Close has begun; the test is the supervisor,
// on a real socket pair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kProbeTarget = 0x12300000;  // plugin number 0x123

class PacketStop : public ::testing::Test {
 protected:
  void Start() {
    core_ = std::make_unique<CoreProcess>(
        sandbox_, CoreOptions{.terminal = true, .supervisorPipe = true});
    EXPECT_TRUE(SendToCore(core_->supervisor(), IdentityPacket()));
    ASSERT_TRUE(core_->WaitForOutput("successfully started", kLongWait));
  }

  // Waits until the copy `name` has a record that starts with `prefix`.
  bool WaitForRecord(const std::string& name, const std::string& prefix) {
    const auto deadline = Clock::now() + kLongWait;
    while (Clock::now() < deadline) {
      if (IndexStarting(ProbeLog(sandbox_, name), prefix) >= 0) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // How many packets the copy `name` got, once it has `count` (or the wait
  // has run out).
  std::size_t ForwardedPacketsWhenThere(const std::string& name,
                                        std::size_t count) {
    const auto deadline = Clock::now() + kLongWait;
    std::size_t got = 0;
    while ((got = ForwardedPackets(sandbox_, name).size()) < count &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    return got;
  }

  // Sends a packet whose call (plugin probe.so) returns only at its Close,
  // or after 20 seconds, and waits until the call has begun.
  void StartEndlessPacketCall() {
    sandbox_.AddProbe("probe.so",
                      "id 0x01230005\non Packet wait-close 20000\n");
    Start();
    ASSERT_TRUE(SendToCore(core_->supervisor(),
                           SupervisorPacket(5, kProbeTarget, "hold")));
    ASSERT_EQ(ForwardedPacketsWhenThere("probe.so", 1), 1u);
  }

  // The stop took effect well before the 20 seconds of the call: the core
  // exited cleanly, after closing the plugin, and said whose call ran.
  void ExpectPromptStop(Clock::time_point stopped, int status) {
    EXPECT_EQ(status, 0);
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
    EXPECT_EQ(CallsOf(ProbeLog(sandbox_, "probe.so"), "Close").size(), 1u);
    const std::vector<std::string> running = LinesWith(
        core_->Output(), "plugin probe.so ipc ioctl has been running");
    ASSERT_EQ(running.size(), 1u) << core_->Output();
    EXPECT_EQ(ColourOf(running[0]), kLevel50Colour);
    EXPECT_EQ(LinesWith(core_->Output(),
                        "plugin probe.so is closed while its ipc ioctl")
                  .size(),
              1u);
  }

  CoreSandbox sandbox_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(PacketStop, ASignalStopsTheCoreWhileAPacketCallWaitsForItsClose) {
  StartEndlessPacketCall();
  const auto stopped = Clock::now();
  const int status = core_->Stop(kLongWait);
  ExpectPromptStop(stopped, status);
}

TEST_F(PacketStop, AStopPacketStopsTheCoreWhileAPacketCallWaitsForItsClose) {
  StartEndlessPacketCall();
  const auto stopped = Clock::now();
  ASSERT_TRUE(SendToCore(core_->supervisor(), SupervisorPacket(8, 0)));
  const int status = core_->WaitExit(kLongWait);
  ExpectPromptStop(stopped, status);
}

// The queue in front of a packet call that does not return is bounded: the
// core stops reading, and the supervisor's records stay in the socket.
TEST_F(PacketStop, AStuckPacketCallHoldsTheSupervisorBack) {
  StartEndlessPacketCall();
  const std::string record =
      SupervisorPacket(5, kProbeTarget, std::string(60000, 'q'));
  int sent = 0;
  for (int pauses = 0; sent < 200 && pauses < 100;) {
    if (send(core_->supervisor(), record.data(), record.size(),
             MSG_DONTWAIT | MSG_NOSIGNAL) ==
        static_cast<ssize_t>(record.size())) {
      ++sent;
      pauses = 0;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    // Time for the core to read what it is willing to.
    std::this_thread::sleep_for(milliseconds(10));
    ++pauses;
  }
  EXPECT_LT(sent, 200);
  const auto stopped = Clock::now();
  const int status = core_->Stop(kLongWait);
  ExpectPromptStop(stopped, status);
  EXPECT_EQ(ForwardedPackets(sandbox_, "probe.so").size(), 1u);
}

TEST_F(PacketStop, NoPacketReachesAPluginOnceItsCloseHasBegun) {
  // a.so closes first (the higher close key), slowly; b.so after it.
  sandbox_.AddProbe("a.so", "id 0x01230005\nmask 6 0x10\non Close sleep 800\n");
  sandbox_.AddProbe("b.so", "id 0x04560000\non Close sleep 800\n");
  Start();
  const int fd = core_->supervisor();
  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(5, kProbeTarget, "before")));
  ASSERT_EQ(ForwardedPacketsWhenThere("a.so", 1), 1u);

  ASSERT_TRUE(SignalUntilStopping(*core_, SIGTERM));
  // During a.so's Close, then after it returned, while b.so closes.
  ASSERT_TRUE(WaitForRecord("a.so", "Close "));
  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(5, kProbeTarget, "during")));
  ASSERT_TRUE(WaitForRecord("b.so", "Close "));
  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(5, kProbeTarget, "after 1") +
                                 SupervisorPacket(5, kProbeTarget, "after 2")));
  EXPECT_EQ(core_->WaitExit(kLongWait), 0);

  const std::vector<std::string> packets = ForwardedPackets(sandbox_, "a.so");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], HexOf(SupervisorPacket(5, kProbeTarget, "before")));
  const std::vector<std::string> dropped =
      LinesWith(core_->Output(), "ipc packets dropped");
  ASSERT_EQ(dropped.size(), 1u) << core_->Output();
  EXPECT_NE(
      dropped[0].find("plugin a.so: 3 ipc packets dropped after its close"),
      std::string::npos)
      << dropped[0];
  EXPECT_EQ(ColourOf(dropped[0]), kLevel50Colour);
}

}  // namespace
}  // namespace vz::vztest

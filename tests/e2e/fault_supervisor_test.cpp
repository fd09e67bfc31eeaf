// A misbehaving supervisor on the far end of the real pipe: garbage and bad
// lengths, storms of stop and identity packets, a peer that stops reading
// while a plugin sends, and one that closes in the middle of a packet.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kProbeTarget = 0x12300000;  // plugin number 0x123
const char kStarted[] = "successfully started core version";
const char kStopping[] = "stopping core version";
const char kBadLength[] = "bad ipc packet length";

// The next record from the core, or nullopt after `timeout`.
std::optional<std::string> ReceiveRecord(int fd, milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return {};
  std::string record(70000, '\0');
  const ssize_t n = recv(fd, record.data(), record.size(), 0);
  if (n <= 0) return {};
  record.resize(static_cast<std::size_t>(n));
  return record;
}

class FaultSupervisor : public ::testing::Test {
 protected:
  // A started core with one probe of plugin number 0x123; `config` is added
  // to the probe's configuration.
  void Start(const std::string& config = "") {
    sandbox_.AddProbe("probe.so", "id 0x01230005\n" + config);
    core_ = std::make_unique<CoreProcess>(
        sandbox_, CoreOptions{.terminal = true, .supervisorPipe = true});
    EXPECT_TRUE(SendToCore(fd(), IdentityPacket()));
    ASSERT_TRUE(core_->WaitForOutput(kStarted, kLongWait)) << core_->Output();
  }

  int fd() const { return core_->supervisor(); }

  // Sends a packet to the probe and waits until it has been forwarded.
  void ExpectForwarded(const std::string& payload) {
    const std::string packet = SupervisorPacket(5, kProbeTarget, payload);
    EXPECT_TRUE(SendToCore(fd(), packet));
    EXPECT_TRUE(Eventually([&] {
      const std::vector<std::string> packets =
          ForwardedPackets(sandbox_, "probe.so");
      return !packets.empty() && packets.back() == HexOf(packet);
    })) << "not forwarded: "
        << payload;
  }

  std::size_t Count(const std::string& text) {
    return LinesWith(core_->Output(), text).size();
  }

  CoreSandbox sandbox_;
  std::unique_ptr<CoreProcess> core_;
};

// Each record below starts with a bad length word and so is dropped whole
// with one warning; reading always goes on.
TEST_F(FaultSupervisor, GarbageAndBadLengthsAreDroppedAndReadingGoesOn) {
  Start();
  std::size_t bad = 0;
  for (uint32_t length : {0u, 1u, 15u, 65537u, 0x10000000u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(SendToCore(
        fd(), SupervisorPacketClaiming(length, 5, kProbeTarget, "lost")));
    ++bad;
  }
  // A bad length after a good packet in the same record, and one that only
  // completes its header in a second record.
  EXPECT_TRUE(SendToCore(
      fd(), SupervisorPacket(5, 0x77700000, "nobody") +
                SupervisorPacketClaiming(70000, 5, kProbeTarget, "x")));
  ++bad;
  const std::string split =
      SupervisorPacketClaiming(65537, 5, kProbeTarget, "");
  EXPECT_TRUE(SendToCore(fd(), split.substr(0, 9)));
  EXPECT_TRUE(SendToCore(fd(), split.substr(9)));
  ++bad;
  std::mt19937 random(20240611);
  for (int i = 0; i < 2000; ++i) {
    std::string record(16 + random() % 4000, '\0');
    for (char& c : record) c = static_cast<char>(random());
    uint32_t length =
        random() % 2 ? 65537 + random() % 0x7FFF0000 : random() % 16;
    std::memcpy(record.data(), &length, sizeof length);
    EXPECT_TRUE(SendToCore(fd(), record));
    ++bad;
  }
  ExpectForwarded("after the garbage");
  EXPECT_TRUE(Eventually([&] { return Count(kBadLength) >= bad; }));
  EXPECT_EQ(Count(kBadLength), bad);
  EXPECT_EQ(ForwardedPackets(sandbox_, "probe.so").size(), 1u);
  EXPECT_EQ(core_->Stop(kLongWait), 0);
  RecordProperty("bad_records", static_cast<int>(bad));
}

// Thousands of identities of every shape, then a record of stop packets with
// forwarded packets behind them: one orderly stop, every forward handled.
TEST_F(FaultSupervisor, StopAndIdentityStormsStopOnceInOrder) {
  Start();
  std::mt19937 random(7);
  std::string record;
  int identities = 0;
  for (; identities < 5000; ++identities) {
    std::string payload(1 + random() % 200, 'v');
    for (char& c : payload) {
      if (random() % 8 == 0) c = '\0';
    }
    const std::string packet = SupervisorPacket(7, random(), payload);
    if (record.size() + packet.size() > 65536) {
      EXPECT_TRUE(SendToCore(fd(), record));
      record.clear();
    }
    record += packet;
  }
  EXPECT_TRUE(SendToCore(fd(), record));
  // Fields without any NUL, and one filling a whole packet.
  EXPECT_TRUE(
      SendToCore(fd(), SupervisorPacket(7, 0, std::string(65536 - 16, 'n'))));
  ExpectForwarded("after the identities");

  constexpr int kStops = 3000;
  constexpr int kForwards = 500;
  std::string stops;
  for (int i = 0; i < kStops; ++i) stops += SupervisorPacket(8, kProbeTarget);
  for (int i = 0; i < kForwards; ++i) {
    stops += SupervisorPacket(5, kProbeTarget, "f" + std::to_string(1000 + i));
  }
  ASSERT_LE(stops.size(), 65536u);
  EXPECT_TRUE(SendToCore(fd(), stops));
  EXPECT_EQ(core_->WaitExit(kLongWait), 0);

  const std::vector<std::string> packets =
      ForwardedPackets(sandbox_, "probe.so");
  ASSERT_EQ(packets.size(), 1u + kForwards);
  for (int i = 0; i < kForwards; ++i) {
    EXPECT_EQ(packets[1 + i],
              HexOf(SupervisorPacket(5, kProbeTarget,
                                     "f" + std::to_string(1000 + i))));
  }
  EXPECT_EQ(Count(kStarted), 1u);
  EXPECT_EQ(Count(kStopping), 1u);
  EXPECT_EQ(Count(kBadLength), 0u);
  EXPECT_EQ(CallOrder(sandbox_, "Close"), std::vector<std::string>{"probe"});
  EXPECT_EQ(CallOrder(sandbox_, "Unload"), std::vector<std::string>{"probe"});
  RecordProperty("identities", identities + 1);
  RecordProperty("stops", kStops);
}

// Blocks the probe's worker sends: numbered, large enough together to fill
// the socket many times over.
constexpr int kBlocks = 400;
std::string Block(int i) {
  std::string text = "block-" + std::to_string(10000 + i) + "-";
  return text + std::string(2048 - text.size(), 'x');
}

std::string SendingWorker() {
  std::string config = "worker 1\n";
  for (int i = 0; i < kBlocks; ++i)
    config += "on Worker send " + Block(i) + "\n";
  return config;
}

class StuckSupervisor : public FaultSupervisor {
 protected:
  // Starts the core and waits until the worker's sends were all taken; the
  // test has read none of them.
  void StartStuck() {
    Start(SendingWorker());
    ASSERT_TRUE(Eventually([&] {
      return LinesStarting(ProbeLog(sandbox_, "probe.so"), "send result=0")
                 .size() == static_cast<std::size_t>(kBlocks);
    })) << "the worker's sends were not all taken";
  }
};

// While nobody reads, the core's writer waits without holding up its I/O
// thread; once the peer reads again, every queued block arrives, in order.
TEST_F(StuckSupervisor, APeerThatStopsReadingLosesNothingAndBlocksNothing) {
  StartStuck();
  ExpectForwarded("while stuck");
  for (int i = 0; i < kBlocks; ++i) {
    const std::optional<std::string> record = ReceiveRecord(fd(), kLongWait);
    ASSERT_TRUE(record.has_value()) << "block " << i << " missing";
    ASSERT_EQ(*record, Block(i)) << "block " << i;
  }
  EXPECT_TRUE(SendToCore(fd(), SupervisorPacket(8, 0, "")));
  EXPECT_EQ(core_->WaitExit(kLongWait), 0);
  EXPECT_EQ(Count(kStopping), 1u);
}

TEST_F(StuckSupervisor, AStopPacketEndsTheCoreWithBlocksStillQueued) {
  StartStuck();
  EXPECT_TRUE(SendToCore(fd(), SupervisorPacket(8, 0, "")));
  // The blocks never written are freed at shut-down: a leak would fail the
  // exit of a sanitizer build.
  EXPECT_EQ(core_->WaitExit(kLongWait), 0);
  EXPECT_EQ(Count(kStopping), 1u);
}

// Slow: a lost pipe pauses the shut-down for a minute.
TEST_F(StuckSupervisor, APeerThatClosesMidPacketIsALostPipe) {
  StartStuck();
  EXPECT_TRUE(SendToCore(
      fd(),
      SupervisorPacketClaiming(1000, 5, kProbeTarget, std::string(100, 'h'))));
  core_->CloseSupervisor();
  const auto lost = Clock::now();
  EXPECT_TRUE(core_->WaitForOutput("rodere ipc pipe disconnected", kLongWait));
  EXPECT_TRUE(core_->WaitForOutput(
      "sleeping for one minute to allow active watchdogs to expire...",
      kLongWait));
  EXPECT_EQ(core_->WaitExit(milliseconds(150000)), 0);
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - lost).count(), 59.5);
  EXPECT_TRUE(ForwardedPackets(sandbox_, "probe.so").empty());
  EXPECT_EQ(Count(kStopping), 1u);
}

}  // namespace
}  // namespace vz::vztest

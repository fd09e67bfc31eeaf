// The channel over a real socket pair, with its own I/O thread: the test is
// the supervisor on the other end and the main thread.
#include "ipc/supervisor_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

using namespace vz;

namespace {

using Clock = std::chrono::system_clock;
constexpr auto kLong = std::chrono::seconds(10);
constexpr uint32_t kModule = 0x00120000;  // the sender the log lines name

// Takes the channel's log lines as the logger writes them. Any thread.
class LogRecorder : public LogSink {
 public:
  void Write(uint32_t, int32_t, const char* text) override {
    if (text == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
  }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const std::string& line : lines_) {
      count += line.find(needle) != std::string::npos;
    }
    return count;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string Packet(uint32_t length, uint32_t type, uint32_t target = 0,
                   char fill = 'p') {
  std::string bytes(length < 16 ? 16 : length, fill);
  const uint32_t header[4] = {length, target, type, 0};
  std::memcpy(bytes.data(), header, sizeof header);
  return bytes;
}

std::string Identity(const std::string& payload) {
  std::string packet = Packet(16, kPacketIdentity) + payload;
  const uint32_t length = static_cast<uint32_t>(packet.size());
  std::memcpy(packet.data(), &length, sizeof length);
  return packet;
}

void* Block(uint32_t length, char fill) {
  void* block = std::malloc(length);
  std::memset(block, fill, length);
  return block;
}

struct Forwarded {
  std::string packet;
  uint32_t pluginNumber;
  bool operator==(const Forwarded&) const = default;
};

class SupervisorChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    coreEnd_ = fds[0];
    peer_ = fds[1];
    timeval timeout{static_cast<time_t>(kLong.count()), 0};
    setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    channel_ = std::make_unique<SupervisorChannel>(
        io_, logger_,
        [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          ++stops_;
          changed_.notify_all();
        },
        [this](const uint8_t* packet, uint32_t length, uint32_t number) {
          std::lock_guard<std::mutex> lock(mutex_);
          forwarded_.push_back(
              {std::string(reinterpret_cast<const char*>(packet), length),
               number});
          changed_.notify_all();
        });
    ScopedThreadRole main(mainThreadRole);
    ASSERT_TRUE(channel_->TakeOver(coreEnd_));
    channel_->StartReceive();
    ioThread_ = std::thread([this] {
      ScopedThreadRole io(ioThreadRole);
      io_.run();
    });
  }

  void TearDown() override {
    ShutDown();
    channel_.reset();
    if (peer_ != -1) close(peer_);
  }

  // The core's shut-down steps after StopSending: the I/O thread stopped and
  // joined, what is left freed. TearDown does them again, harmlessly.
  void ShutDown() {
    io_.stop();
    if (ioThread_.joinable()) ioThread_.join();
    ScopedThreadRole main(mainThreadRole);
    channel_->FreeOutgoing();
  }

  void Supervise(const std::string& record) {
    ASSERT_EQ(send(peer_, record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
  }

  // One record from the channel; empty after the receive timeout.
  std::string Receive() {
    std::string record(2 * kMaxPacketLength, '\0');
    const ssize_t n = recv(peer_, record.data(), record.size(), 0);
    record.resize(n > 0 ? n : 0);
    return record;
  }

  // Waits until `done` holds (checked under the lock) or kLong has passed.
  template <typename Done>
  bool WaitUntil(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLong, done);
  }

  // For what no handler announces: polls until `done` holds or kLong has
  // passed.
  template <typename Done>
  static bool Eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Starts over with a new channel on a new socket pair.
  void Restart() {
    TearDown();
    forwarded_.clear();
    stops_ = 0;
    io_.restart();
    SetUp();
  }

  void WaitForIdentity(Clock::time_point deadline) {
    ScopedThreadRole main(mainThreadRole);
    channel_->WaitForIdentity(deadline);
  }

  LogRecorder log_;
  Logger logger_{log_};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_ = boost::asio::make_work_guard(io_);
  std::unique_ptr<SupervisorChannel> channel_;
  std::thread ioThread_;
  int coreEnd_ = -1;  // the channel's, closed by it
  int peer_ = -1;

  std::mutex mutex_;
  std::condition_variable changed_;
  int stops_ = 0;
  std::vector<Forwarded> forwarded_;
};

TEST_F(SupervisorChannelTest, FramesRecordsIntoHandlersInOrder) {
  const std::string a = Packet(40, 5, 0x12300000, 'a');
  const std::string b = Packet(16, 3, 0xFFF00000, 'b');
  const std::string split = Packet(1000, 9, 0x00100000, 's');
  const std::string whole = Packet(kMaxPacketLength, 6, 0x00200000, 'w');
  // Several packets in one record, a stop among them that stops nothing.
  Supervise(a + Packet(16, kPacketStop) + Identity(std::string("a\0b", 3)) + b);
  // A packet split across records, its header too.
  Supervise(split.substr(0, 9));
  Supervise(split.substr(9, 500));
  Supervise(split.substr(509));
  Supervise(whole);
  // A header-only identity is forwarded; one field keeps the version.
  Supervise(Packet(16, kPacketIdentity, 0x00300000) + Identity("c"));
  ASSERT_TRUE(WaitUntil([&] { return forwarded_.size() == 5; }));
  EXPECT_EQ(forwarded_, (std::vector<Forwarded>{
                            {a, 0x123},
                            {b, 0xFFF},
                            {split, 0x001},
                            {whole, 0x002},
                            {Packet(16, kPacketIdentity, 0x00300000), 0x003}}));
  EXPECT_TRUE(Eventually([&] { return channel_->identity().fileName == "c"; }));
  EXPECT_EQ(channel_->identity().version, "b");
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(channel_->IsOpen());
  EXPECT_FALSE(channel_->linkLost());
}

TEST_F(SupervisorChannelTest, BadLengthsAreLoggedDroppedAndReadingGoesOn) {
  const std::string good = Packet(24, 5, 0x00100000, 'g');
  for (uint32_t length : {kMaxPacketLength + 1, 15u, 0u}) {
    // Only the bad header is in: it is refused already, the rest dropped.
    Supervise(good + Packet(length, 5).substr(0, 16));
    Supervise(good);
  }
  ASSERT_TRUE(WaitUntil([&] { return forwarded_.size() == 6; }));
  EXPECT_EQ(forwarded_, std::vector<Forwarded>(6, {good, 0x001}));
  EXPECT_EQ(log_.Count("bad ipc packet length"), 3);
  EXPECT_TRUE(channel_->IsOpen());
}

// A record of no bytes reads as the end of the connection, as a close does,
// even with part of a packet buffered.
TEST_F(SupervisorChannelTest, AnEmptyRecordOrACloseIsALostPipe) {
  for (bool closeIt : {false, true}) {
    SCOPED_TRACE(closeIt);
    if (closeIt) Restart();
    Supervise(Packet(100, 5, 0x00100000).substr(0, 20));
    if (closeIt) {
      close(peer_);
      peer_ = -1;
    } else {
      ASSERT_EQ(send(peer_, "", 0, 0), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return stops_ == 1; }));
    // Set before the stop is requested; the socket is closed after it.
    EXPECT_TRUE(channel_->linkLost());
    EXPECT_TRUE(Eventually([&] { return !channel_->IsOpen(); }));
    EXPECT_FALSE(channel_->Send(kModule, Block(8, 'x'), 8));
    EXPECT_TRUE(forwarded_.empty());
  }
  EXPECT_EQ(
      log_.Count("rodere ipc pipe disconnected: the supervisor closed its end"),
      2);
  EXPECT_EQ(log_.Count("sleeping for one minute"), 2);
  EXPECT_EQ(log_.Count("ipc send of 8 bytes from module 00120000 refused: "
                       "the supervisor pipe is lost"),
            2);
}

// Blocks go out whole and in the order of the sends, each as records of at
// most 64 KiB, whether the socket takes them at once or the writer has to
// wait for the supervisor to read.
TEST_F(SupervisorChannelTest, WritesBlocksInOrderInRecordsOf64KiB) {
  const std::vector<uint32_t> lengths = {10, 70000, kMaxPacketLength, 1};
  constexpr int kRounds = 20;  // far more than the socket's buffers hold
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const char fill = static_cast<char>('A' + (round * 4 + i) % 50);
      ASSERT_TRUE(channel_->Send(kModule, Block(lengths[i], fill), lengths[i]));
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const char fill = static_cast<char>('A' + (round * 4 + i) % 50);
      std::string block;
      std::vector<std::size_t> records;
      while (block.size() < lengths[i]) {
        const std::string record = Receive();
        ASSERT_FALSE(record.empty());
        records.push_back(record.size());
        block += record;
      }
      EXPECT_EQ(block, std::string(lengths[i], fill));
      if (lengths[i] == 70000) {
        EXPECT_EQ(records, (std::vector<std::size_t>{65536, 4464}));
      } else {
        EXPECT_EQ(records.size(), 1u);
      }
    }
  }
}

// Sends from several plugin threads at once, written on their own thread
// while nothing is queued and through the I/O thread while the supervisor
// lags behind: each sender's blocks arrive in its order, and every block is
// counted once.
TEST_F(SupervisorChannelTest, ConcurrentSendersKeepTheirOrderAndCounts) {
  constexpr int kSenders = 4;
  constexpr uint32_t kBlocks = 3000;  // each; far more than the buffers hold
  constexpr uint32_t kLength = 1024;
  std::vector<std::thread> senders;
  struct Joined {  // also when an assertion below returns early
    std::vector<std::thread>& threads;
    ~Joined() {
      for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joined{senders};
  for (uint32_t sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([this, sender] {
      for (uint32_t i = 0; i < kBlocks; ++i) {
        auto* block = static_cast<uint32_t*>(Block(kLength, 's'));
        block[0] = sender;
        block[1] = i;
        ASSERT_TRUE(channel_->Send(kModule, block, kLength));
        if (i % 500 == 0) std::this_thread::yield();
      }
    });
  }
  std::vector<uint32_t> next(kSenders, 0);
  for (uint32_t got = 0; got < kSenders * kBlocks; ++got) {
    const std::string record = Receive();
    ASSERT_EQ(record.size(), kLength) << got;
    uint32_t words[2];
    std::memcpy(words, record.data(), sizeof words);
    ASSERT_LT(words[0], static_cast<uint32_t>(kSenders));
    ASSERT_EQ(words[1], next[words[0]]) << "sender " << words[0];
    ++next[words[0]];
    // Now and then the supervisor lags, so that blocks queue up.
    if (got % 1000 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& sender : senders) sender.join();
  // The I/O thread counts a block just after its write, which the
  // supervisor may have read already.
  EXPECT_TRUE(Eventually([&] {
    const SupervisorChannel::Counts now = channel_->counts();
    return now.packetsSent == uint64_t{kSenders} * kBlocks &&
           now.bytesSent == uint64_t{kSenders} * kBlocks * kLength;
  }));
  const SupervisorChannel::Counts counts = channel_->counts();
  EXPECT_EQ(counts.packetsSent, uint64_t{kSenders} * kBlocks);
  EXPECT_EQ(counts.bytesSent, uint64_t{kSenders} * kBlocks * kLength);
  ShutDown();
  EXPECT_EQ(log_.Count("never written"), 0);
}

TEST_F(SupervisorChannelTest, RefusesNullAndEmptyBlocksAndSendsNothing) {
  EXPECT_FALSE(channel_->Send(kModule, nullptr, 8));
  EXPECT_FALSE(channel_->Send(kModule, Block(8, 'e'), 0));
  ASSERT_TRUE(channel_->Send(kModule, Block(3, 'k'), 3));
  EXPECT_EQ(Receive(), "kkk");
}

// The core's end stops taking writes while the supervisor is still there:
// one line, what was queued is freed, every later send is refused, and
// packets still come in.
TEST_F(SupervisorChannelTest, AFailedWriteRefusesLaterSends) {
  ASSERT_EQ(shutdown(coreEnd_, SHUT_WR), 0);
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (channel_->Send(kModule, Block(100, 'f'), 100)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(channel_->Send(kModule, Block(100, 'f'), 100));
  const std::string later = Packet(20, 5, 0x00100000);
  Supervise(later);
  ASSERT_TRUE(WaitUntil([&] { return forwarded_.size() == 1; }));
  EXPECT_EQ(forwarded_[0].packet, later);
  EXPECT_EQ(log_.Count("ipc pipe write failed"), 1);
  // The first refusal is logged, the second only counted: a plugin that
  // keeps sending does not flood the log.
  EXPECT_EQ(log_.Count("refused: a write to the supervisor pipe has failed"),
            1);
  EXPECT_TRUE(channel_->IsOpen());
  EXPECT_FALSE(channel_->linkLost());
  {
    ScopedThreadRole main(mainThreadRole);
    channel_->ReportRefusals();
  }
  EXPECT_EQ(log_.Count("ipc send: 1 more sends of 100 bytes in all were "
                       "refused after the first of their module and reason "
                       "was logged"),
            1);
}

// At shut-down the writer finishes what it took, more than the socket's
// buffers hold, while the supervisor reads; sends after that are refused,
// each with one line naming the sender and the length.
TEST_F(SupervisorChannelTest, StopSendingWritesWhatWasTakenThenRefuses) {
  constexpr int kBlocks = 40;
  constexpr uint32_t kLength = 60000;
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_TRUE(channel_->Send(kModule, Block(kLength, 'a' + i % 26), kLength));
  }
  std::vector<std::string> received;
  std::thread supervisor([&] {
    for (int i = 0; i < kBlocks; ++i) received.push_back(Receive());
  });
  {
    ScopedThreadRole main(mainThreadRole);
    channel_->StopSending(std::chrono::steady_clock::now() + kLong);
  }
  EXPECT_FALSE(channel_->Send(kModule, Block(77, 'z'), 77));
  supervisor.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(received[i], std::string(kLength, 'a' + i % 26)) << i;
  }
  EXPECT_EQ(log_.Count("ipc send of 77 bytes from module 00120000 refused: "
                       "the core has stopped writing to the supervisor"),
            1);
  ShutDown();
  EXPECT_EQ(log_.Count("never written"), 0);
}

// A supervisor that reads nothing gets at most the bound's worth of blocks
// queued for it; past it sends are refused, and logged once, and what was
// taken still arrives whole and in order once it reads again.
TEST_F(SupervisorChannelTest, ASupervisorThatDoesNotReadBoundsTheQueuedSends) {
  constexpr uint32_t kLength = 60000;
  const int most =
      static_cast<int>(SupervisorChannel::kMaxUnsettledBytes / kLength) + 64;
  int taken = 0;
  while (taken < most &&
         channel_->Send(kModule, Block(kLength, 'a' + taken % 26), kLength)) {
    ++taken;
  }
  ASSERT_LT(taken, most) << "no send was refused";
  EXPECT_GE(static_cast<uint64_t>(taken) * kLength,
            SupervisorChannel::kMaxUnsettledBytes - kLength);
  EXPECT_FALSE(channel_->Send(kModule, Block(kLength, 'z'), kLength));
  EXPECT_EQ(log_.Count(std::string("ipc send of 60000 bytes from module "
                                   "00120000 refused: ") +
                       SupervisorChannel::kBacklogFull),
            1);
  for (int i = 0; i < taken; ++i) {
    ASSERT_EQ(Receive(), std::string(kLength, 'a' + i % 26)) << i;
  }
  // Drained, the channel takes sends again.
  EXPECT_TRUE(Eventually(
      [&] { return channel_->Send(kModule, Block(kLength, 'y'), kLength); }));
  EXPECT_EQ(Receive(), std::string(kLength, 'y'));
}

// A supervisor that reads nothing holds the shut-down only until the
// deadline; what could not go out is counted in one line.
TEST_F(SupervisorChannelTest,
       StopSendingGivesUpAtTheDeadlineAndTellsWhatIsLost) {
  constexpr int kBlocks = 40;  // far more than the socket's buffers hold
  constexpr uint32_t kLength = 60000;
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_TRUE(channel_->Send(kModule, Block(kLength, 'q'), kLength));
  }
  {
    ScopedThreadRole main(mainThreadRole);
    channel_->StopSending(std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(300));
  }
  ShutDown();
  // What the socket took before the deadline is there to read; the rest is
  // what the line counts.
  int written = 0;
  std::string record(kLength, '\0');
  while (recv(peer_, record.data(), record.size(), MSG_DONTWAIT) ==
         static_cast<ssize_t>(kLength)) {
    ++written;
  }
  ASSERT_LT(written, kBlocks);
  const int lost = kBlocks - written;
  EXPECT_EQ(log_.Count("ipc send: " + std::to_string(lost) + " blocks of " +
                       std::to_string(lost * kLength) +
                       " bytes in all that plugins sent were never written "
                       "to the supervisor"),
            1);
}

// The start-up wait ends at the identity (also one that came before it), at
// StopWaiting (also before it), or at its deadline, whichever is first.
TEST_F(SupervisorChannelTest, IdentityWaitEndsAtIdentityStopOrDeadline) {
  enum Ending { kIdentityDuring, kIdentityBefore, kStopDuring, kStopBefore };
  for (Ending ending :
       {kIdentityBefore, kIdentityDuring, kStopDuring, kStopBefore}) {
    SCOPED_TRACE(ending);
    Restart();
    if (ending == kIdentityBefore) {
      Supervise(
          Identity(std::string("sup\0"
                               "1.2",
                               7)));
      ASSERT_TRUE(
          Eventually([&] { return channel_->identity().version == "1.2"; }));
    }
    if (ending == kStopBefore) channel_->StopWaiting();
    std::thread trigger([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (ending == kIdentityDuring) {
        Supervise(
            Identity(std::string("sup\0"
                                 "1.2",
                                 7)));
      }
      if (ending == kStopDuring) channel_->StopWaiting();
    });
    const auto started = Clock::now();
    WaitForIdentity(started + 2 * kLong);
    EXPECT_LT(Clock::now() - started, kLong);
    trigger.join();
    if (ending == kIdentityBefore || ending == kIdentityDuring) {
      EXPECT_EQ(channel_->identity().fileName, "sup");
    }
  }
  // Nothing comes: the deadline ends it.
  Restart();
  const auto started = Clock::now();
  WaitForIdentity(started + std::chrono::milliseconds(200));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(channel_->identity().fileName, "");
}

}  // namespace

#include "ipc/supervisor_channel.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "ipc/packet_action.h"
#include "ipc/packet_framer.h"
#include "ipc/split_fields.h"

namespace vz {

namespace {

// Records already waiting in the socket are read in the completion itself,
// at most this many before the receive is armed again, so that the I/O
// service's other work (the monitor, sends) still gets its turn.
constexpr int kReadsPerCompletion = 64;

using IpcSocket = boost::asio::generic::seq_packet_protocol::socket;

// Anything but a sequenced-packet socket (a terminal, a file, nothing) would
// be read as the supervisor. Null when `fd` is one, else why it is not.
const char* NotASeqPacketSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    return std::strerror(errno);
  }
  return type == SOCK_SEQPACKET ? nullptr : "not a sequenced-packet socket";
}

// The send buffer as the kernel keeps it: twice what it was given.
int SendBufferBytes(int fd) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  return getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &length) == 0 ? bytes
                                                                     : 0;
}

// A record goes whole into the send buffer, which must hold its length and
// 32 bytes more (found by trying), or the send fails outright. Raises a
// smaller buffer to two records of the longest length, past
// net.core.wmem_max where the core is allowed to; `bytes` is the buffer
// afterwards. True if the longest record fits now.
bool FitRecordsInSendBuffer(int fd, int& bytes) {
  constexpr int kNeeded = static_cast<int>(kMaxPacketLength) + 32;
  constexpr int kWanted = 2 * static_cast<int>(kMaxPacketLength);
  bytes = SendBufferBytes(fd);
  if (bytes >= kWanted) return true;
  constexpr int kAsk = kWanted / 2;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kAsk, sizeof kAsk) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kAsk, sizeof kAsk);
  }
  bytes = SendBufferBytes(fd);
  return bytes >= kNeeded;
}

// Sends bytes [sent, length) of a block now, each send one record of at
// most kMaxPacketLength bytes, until all are sent, the socket would block, a
// send fails or a send transfers nothing (as the write-all does); `sent`
// counts what went out. REQUIRES: a non-blocking socket.
boost::system::error_code SendAvailable(IpcSocket& socket, const void* block,
                                        uint32_t length, uint32_t& sent) {
  boost::system::error_code error;
  while (sent < length) {
    const uint32_t chunk = std::min(length - sent, kMaxPacketLength);
    const std::size_t n = socket.send(
        boost::asio::buffer(static_cast<const uint8_t*>(block) + sent, chunk),
        0, error);
    sent += static_cast<uint32_t>(n);
    if (error || n == 0) break;
  }
  return error;
}

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using MallocBlock = std::unique_ptr<void, FreeDeleter>;

// For a counter with one writer at a time (the I/O thread, or whoever holds
// sendLock_): no locked instruction.
void Bump(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n,
                std::memory_order_relaxed);
}

}  // namespace

SupervisorChannel::SupervisorChannel(boost::asio::io_context& ioService,
                                     Logger& logger, RequestStop requestStop,
                                     Forward forward)
    : ioService_(ioService),
      logger_(logger),
      requestStop_(std::move(requestStop)),
      forward_(std::move(forward)),
      socket_(ioService),
      relay_(logger_, forward_, [this] { ResumeReceive(); }) {}

bool SupervisorChannel::TakeOver(int fd) {
  mainThreadRole.AssertHeld();
  // The I/O thread does not run yet: this thread stands in for it.
  ScopedThreadRole io(ioThreadRole);
  if (const char* why = NotASeqPacketSocket(fd)) {
    logger_.Log(VZ_LEVEL_CRITICAL, "failed to open ipc pipe: descriptor %d: %s",
                fd, why);
    return false;
  }
  boost::system::error_code error;
  socket_.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), fd,
                 error);
  if (error) {
    logger_.Log(VZ_LEVEL_CRITICAL, "failed to open ipc pipe: descriptor %d: %s",
                fd, error.message().c_str());
    return false;
  }
  // Processes that plugins start must not inherit the supervisor's pipe.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    logger_.Log(VZ_LEVEL_WARNING,
                "ipc pipe kept open across exec: F_SETFD failed: %s",
                std::strerror(errno));
  }
  int sendBuffer = 0;
  if (!FitRecordsInSendBuffer(fd, sendBuffer)) {
    logger_.Log(VZ_LEVEL_CRITICAL,
                "ipc pipe send buffer of %d bytes cannot take a record of %u "
                "bytes",
                sendBuffer, static_cast<unsigned>(kMaxPacketLength));
  }
  {
    MutexLock lock(&sendLock_);
    directFd_ = fd;
  }
  open_ = true;
  return true;
}

void SupervisorChannel::StartReceive() {
  mainThreadRole.AssertHeld();
  // The I/O thread does not run yet: this thread stands in for it.
  ScopedThreadRole io(ioThreadRole);
  ArmReceive();
}

void SupervisorChannel::StartForwarding() {
  mainThreadRole.AssertHeld();
  relay_.Start();
}

void SupervisorChannel::DrainForwarding(
    std::chrono::steady_clock::time_point deadline) {
  mainThreadRole.AssertHeld();
  relay_.Drain(deadline);
}

void SupervisorChannel::StopForwarding() {
  mainThreadRole.AssertHeld();
  relay_.Stop();
}

void SupervisorChannel::ResumeReceive() {
  boost::asio::post(ioService_, [this] {
    ioThreadRole.AssertHeld();
    if (!receivePaused_) return;
    receivePaused_ = false;
    if (socket_.is_open()) ArmReceive();
  });
}

void SupervisorChannel::ArmReceive() {
  ioThreadRole.AssertHeld();
  if (!relay_.HasRoom()) {
    receivePaused_ = true;
    return;
  }
  // For the reads inside OnReceive, which must not wait; the armed receive
  // is asynchronous either way.
  if (!socket_.non_blocking()) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  socket_.async_receive(
      boost::asio::buffer(receiveBuffer_.bytes + receiveBuffer_.fill,
                          kMaxPacketLength - receiveBuffer_.fill),
      receiveFlags_,
      [this](const boost::system::error_code& error, std::size_t bytes) {
        ioThreadRole.AssertHeld();
        OnReceive(error, bytes);
      });
}

void SupervisorChannel::OnReceive(const boost::system::error_code& error,
                                  std::size_t bytes) {
  ioThreadRole.AssertHeld();
  if (error == boost::asio::error::operation_aborted) return;
  boost::system::error_code status = error;
  for (int reads = 1;; ++reads) {
    if (status || bytes == 0) {
      relay_.Flush();
      OnPipeLost(status ? status.message().c_str()
                        : "the supervisor closed its end");
      return;
    }
    const FrameResult framed =
        FramePackets(receiveBuffer_, static_cast<uint32_t>(bytes),
                     [this](const uint8_t* packet) {
                       ioThreadRole.AssertHeld();
                       HandlePacket(packet);
                     });
    if (framed == FrameResult::kBadLength) {
      logger_.Log(VZ_LEVEL_WARNING, "bad ipc packet length");
    }
    if (stopInRecord_) {
      stopInRecord_ = false;
      relay_.Flush();
      requestStop_();
    }
    if (reads == kReadsPerCompletion) break;
    if (!relay_.HasRoom()) {
      relay_.Flush();
      receivePaused_ = true;
      return;
    }
    bytes = socket_.receive(
        boost::asio::buffer(receiveBuffer_.bytes + receiveBuffer_.fill,
                            kMaxPacketLength - receiveBuffer_.fill),
        0, receiveFlags_, status);
    if (status == boost::asio::error::would_block ||
        status == boost::asio::error::interrupted) {
      break;
    }
  }
  relay_.Flush();
  ArmReceive();
}

void SupervisorChannel::HandlePacket(const uint8_t* packet) {
  ioThreadRole.AssertHeld();
  PacketHeader header;
  std::memcpy(&header, packet, sizeof header);
  Bump(packetsReceived_, 1);
  Bump(bytesReceived_, header.length);
  const PacketAction action = ClassifyPacket(header);
  if (action.kind == PacketAction::kStop) {
    stopInRecord_ = true;
    return;
  }
  if (action.kind == PacketAction::kIdentity) {
    std::vector<std::string> fields =
        SplitFields(reinterpret_cast<const char*>(packet) + sizeof header,
                    header.length - sizeof header, '\0');
    MutexLock lock(&identityLock_);
    identity_.fileName = std::move(fields[0]);
    if (fields.size() >= 2) identity_.version = std::move(fields[1]);
    identityReceived_ = true;
    identityChanged_.Signal();
    return;
  }
  if (!relay_.Push(packet, header.length, action.pluginNumber)) {
    forward_(packet, header.length, action.pluginNumber);
  }
}

void SupervisorChannel::OnPipeLost(const char* why) {
  ioThreadRole.AssertHeld();
  logger_.Log(VZ_LEVEL_CRITICAL, "rodere ipc pipe disconnected: %s", why);
  logger_.Log(VZ_LEVEL_CRITICAL,
              "sleeping for one minute to allow active watchdogs to expire...");
  linkLost_ = true;
  requestStop_();
  open_ = false;
  {
    MutexLock lock(&sendLock_);
    directFd_ = -1;  // before the descriptor can be reused
  }
  WakeStopSending();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void SupervisorChannel::WaitForIdentity(
    std::chrono::system_clock::time_point deadline) {
  mainThreadRole.AssertHeld();
  MutexLock lock(&identityLock_);
  while (!identityReceived_ && !stopWaiting_) {
    if (!WaitForChange(deadline)) return;
  }
}

bool SupervisorChannel::WaitForChange(
    std::chrono::system_clock::time_point deadline) {
  return identityChanged_.WaitUntil(&identityLock_, deadline);
}

void SupervisorChannel::StopWaiting() {
  MutexLock lock(&identityLock_);
  stopWaiting_ = true;
  identityChanged_.Signal();
}

SupervisorChannel::Identity SupervisorChannel::identity() const {
  MutexLock lock(&identityLock_);
  return identity_;
}

bool SupervisorChannel::Send(uint32_t source, void* block, uint32_t length) {
  MallocBlock owned(block);
  // A null block would fail its write, and a failed write stops the writer
  // for every plugin; an empty record reads as the end of the connection on
  // the supervisor's end.
  if (block == nullptr || length == 0) {
    sendsRefused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const char* refusal = nullptr;
  bool firstOfItsKind = false;
  bool written = false;
  bool wakeWriter = false;
  {
    MutexLock lock(&sendLock_);
    refusal = SendRefusal();
    if (refusal == nullptr) {
      // Nothing taken before it is still unwritten, so writing it here
      // keeps the order; what the socket does not take at once goes the
      // I/O thread's way, which also meets any error of the pipe.
      written = unsettledBlocks_ == 0 && SendNow(block, length);
      if (written) {
        Bump(packetsSent_, 1);
        Bump(bytesSent_, length);
      } else if (unsettledBytes_ + length > kMaxUnsettledBytes) {
        refusal = kBacklogFull;
      } else {
        ++unsettledBlocks_;
        unsettledBytes_ += length;
        handedOver_.push_back({owned.release(), length});
        wakeWriter = !writerBusy_;
        writerBusy_ = true;
      }
    }
    if (refusal != nullptr) {
      if (refusalsLogged_.emplace(source, refusal).second) {
        firstOfItsKind = true;
      } else {
        ++unloggedRefusals_;
        unloggedRefusedBytes_ += length;
      }
    }
  }
  if (refusal != nullptr) {
    owned.reset();
    sendsRefused_.fetch_add(1, std::memory_order_relaxed);
    if (!firstOfItsKind) return false;
    logger_.Log(
        VZ_LEVEL_WARNING, "ipc send of %u bytes from module %08X refused: %s",
        static_cast<unsigned>(length), static_cast<unsigned>(source), refusal);
    return false;
  }
  if (written) return true;  // `owned` frees the block
  // A writer at work takes the block when it has written what it holds. If
  // the service stops before running the wake-up, FreeOutgoing frees the
  // block and tells of it.
  if (wakeWriter) {
    boost::asio::post(ioService_, [this] {
      ioThreadRole.AssertHeld();
      // With blocks queued a write is under way, which takes the rest.
      if (outgoing_.empty()) WriteNext();
    });
  }
  return true;
}

bool SupervisorChannel::SendNow(const void* block, uint32_t length) {
  if (directFd_ < 0 || length > kMaxPacketLength) return false;
  // A sequenced-packet socket takes a record whole or not at all.
  const ssize_t n =
      ::send(directFd_, block, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(length);
}

const char* SupervisorChannel::SendRefusal() const {
  if (!open_.load()) {
    return linkLost_.load() ? "the supervisor pipe is lost"
                            : "there is no supervisor pipe";
  }
  if (writeFailed_.load(std::memory_order_relaxed)) {
    return "a write to the supervisor pipe has failed";
  }
  if (sendsStopped_) return "the core has stopped writing to the supervisor";
  return nullptr;
}

void SupervisorChannel::StopSending(
    std::chrono::steady_clock::time_point deadline) {
  mainThreadRole.AssertHeld();
  MutexLock lock(&sendLock_);
  sendsStopped_ = true;
  while (unsettledBlocks_ > 0 && open_.load() &&
         !writeFailed_.load(std::memory_order_relaxed)) {
    if (!WaitForSettled(deadline)) return;
  }
}

bool SupervisorChannel::WaitForSettled(
    std::chrono::steady_clock::time_point deadline) {
  return settled_.WaitUntil(&sendLock_, deadline);
}

void SupervisorChannel::Settle(uint32_t blocks, uint64_t bytes, bool written) {
  MutexLock lock(&sendLock_);
  if (written) {
    Bump(packetsSent_, blocks);
    Bump(bytesSent_, bytes);
  }
  unsettledBlocks_ -= std::min(blocks, unsettledBlocks_);
  unsettledBytes_ -= std::min(bytes, unsettledBytes_);
  settled_.Signal();
}

void SupervisorChannel::WakeStopSending() {
  MutexLock lock(&sendLock_);
  settled_.Signal();
}

bool SupervisorChannel::QueueSend() {
  ioThreadRole.AssertHeld();
  {
    MutexLock lock(&sendLock_);
    if (handedOver_.empty()) {
      writerBusy_ = false;
      return false;
    }
    taken_.swap(handedOver_);
  }
  // After a failed write nothing more goes out.
  if (writeFailed_.load(std::memory_order_relaxed)) {
    for (const OutgoingPacket& packet : taken_) std::free(packet.block);
  } else {
    outgoing_.insert(outgoing_.end(), taken_.begin(), taken_.end());
  }
  taken_.clear();
  return true;
}

// The front block goes out at once when the socket takes it; only what would
// block is left to the asynchronous write-all, whose completion comes back
// here. Either way one block is written at a time, in queue order.
void SupervisorChannel::WriteNext() {
  ioThreadRole.AssertHeld();
  do {
    while (!outgoing_.empty() && socket_.is_open()) {
      const OutgoingPacket& front = outgoing_.front();
      uint32_t sent = 0;
      boost::system::error_code error;
      if (!socket_.non_blocking() ||
          (error = SendAvailable(socket_, front.block, front.length, sent)) ==
              boost::asio::error::would_block) {
        WriteRest(sent);
        return;
      }
      FinishFront(error);
    }
    // A closed socket leaves what is handed over to FreeOutgoing.
  } while (socket_.is_open() && QueueSend());
}

void SupervisorChannel::WriteRest(uint32_t sent) {
  ioThreadRole.AssertHeld();
  const OutgoingPacket& front = outgoing_.front();
  // Each send of the write-all loop is one record of at most 64 KiB.
  boost::asio::async_write(
      writer_,
      boost::asio::buffer(static_cast<uint8_t*>(front.block) + sent,
                          front.length - sent),
      [this](const boost::system::error_code& error, std::size_t) {
        ioThreadRole.AssertHeld();
        FinishFront(error);
        WriteNext();
      });
}

// After a failed write the writer stops for good: what is queued behind the
// block is freed, and Send refuses from then on. The reader goes on; a lost
// pipe is still its to find.
void SupervisorChannel::FinishFront(const boost::system::error_code& error) {
  ioThreadRole.AssertHeld();
  const OutgoingPacket front = outgoing_.front();
  std::free(front.block);
  outgoing_.pop_front();
  if (!error) {
    Settle(1, front.length, true);
    return;
  }
  // The blocks handed over behind it are dropped with the queued ones.
  writeFailed_.store(true, std::memory_order_relaxed);
  {
    MutexLock lock(&sendLock_);
    outgoing_.insert(outgoing_.end(), handedOver_.begin(), handedOver_.end());
    handedOver_.clear();
  }
  const std::size_t dropped = outgoing_.size();
  uint64_t droppedBytes = front.length;
  for (const OutgoingPacket& packet : outgoing_) droppedBytes += packet.length;
  FreeOutgoingPackets();
  // Cancelled by the close of a lost pipe, which has been logged already;
  // FreeOutgoing tells how many blocks it cost.
  if (error == boost::asio::error::operation_aborted) {
    WakeStopSending();
    return;
  }
  logger_.Log(VZ_LEVEL_CRITICAL,
              "ipc pipe write failed: %s; %u queued blocks dropped, "
              "later sends are refused",
              error.message().c_str(), static_cast<unsigned>(dropped));
  Settle(static_cast<uint32_t>(dropped) + 1, droppedBytes);
}

void SupervisorChannel::FreeOutgoing() {
  mainThreadRole.AssertHeld();
  // The I/O thread has been joined: this thread stands in for it.
  {
    ScopedThreadRole io(ioThreadRole);
    FreeOutgoingPackets();
  }
  LogTaken(&unsettledBlocks_, &unsettledBytes_, "blocks",
           "that plugins sent were never written to the supervisor");
}

SupervisorChannel::Counts SupervisorChannel::counts() const {
  Counts counts;
  counts.packetsReceived = packetsReceived_.load(std::memory_order_relaxed);
  counts.packetsSent = packetsSent_.load(std::memory_order_relaxed);
  counts.bytesReceived = bytesReceived_.load(std::memory_order_relaxed);
  counts.bytesSent = bytesSent_.load(std::memory_order_relaxed);
  counts.sendsRefused = sendsRefused_.load(std::memory_order_relaxed);
  return counts;
}

void SupervisorChannel::ReportRefusals() {
  LogTaken(&unloggedRefusals_, &unloggedRefusedBytes_, "more sends",
           "were refused after the first of their module and reason was "
           "logged");
}

void SupervisorChannel::LogTaken(uint32_t* count, uint64_t* bytes,
                                 const char* what, const char* tail) {
  uint32_t takenCount = 0;
  uint64_t takenBytes = 0;
  {
    MutexLock lock(&sendLock_);
    std::swap(takenCount, *count);
    std::swap(takenBytes, *bytes);
  }
  if (takenCount == 0) return;
  logger_.Log(VZ_LEVEL_WARNING, "ipc send: %u %s of %llu bytes in all %s",
              static_cast<unsigned>(takenCount), what,
              static_cast<unsigned long long>(takenBytes), tail);
}

void SupervisorChannel::FreeOutgoingPackets() {
  ioThreadRole.AssertHeld();
  for (const OutgoingPacket& packet : outgoing_) std::free(packet.block);
  outgoing_.clear();
  MutexLock lock(&sendLock_);
  for (const OutgoingPacket& packet : handedOver_) std::free(packet.block);
  handedOver_.clear();
}

}  // namespace vz

#include "ipc/packet_relay.h"

#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "base/thread_label.h"
#include "ipc/packet.h"

namespace vz {

namespace {

// What a queued packet costs besides its bytes: its record and allocation.
constexpr uint64_t kChargePerPacket = 64;

constexpr uint64_t ChargeFor(uint32_t length) {
  return length + kChargePerPacket;
}

}  // namespace

PacketRelay::PacketRelay(Logger& logger, Forward forward, RoomMade roomMade)
    : logger_(logger),
      forward_(std::move(forward)),
      roomMade_(std::move(roomMade)) {}

PacketRelay::~PacketRelay() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(&mutex_);
    running_ = false;
    changed_.Signal();
  }
  thread_.join();
}

bool PacketRelay::Start() {
  mainThreadRole.AssertHeld();
  {
    MutexLock lock(&mutex_);
    running_ = true;
  }
  try {
    thread_ = std::thread([this] { Run(); });
    accepting_ = true;
    return true;
  } catch (const std::system_error& error) {
    {
      MutexLock lock(&mutex_);
      running_ = false;
    }
    logger_.Log(
        VZ_LEVEL_CRITICAL,
        "ipc packet thread not started: %s; packets are forwarded on the "
        "I/O thread",
        error.what());
    return false;
  }
}

bool PacketRelay::HasRoom() {
  ioThreadRole.AssertHeld();
  constexpr uint64_t kRecord = ChargeFor(kMaxPacketLength);
  if (!accepting_ ||
      queuedBytes_.load() + pendingBytes_ + kRecord <= kMaxQueuedBytes) {
    return true;
  }
  // Only what is queued can drain.
  Flush();
  MutexLock lock(&mutex_);
  if (queuedBytes_.load() + kRecord <= kMaxQueuedBytes) return true;
  roomWanted_ = true;
  return false;
}

bool PacketRelay::Push(const uint8_t* packet, uint32_t length,
                       uint32_t pluginNumber) {
  ioThreadRole.AssertHeld();
  if (!accepting_) return false;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
  if (copy == nullptr) {
    CountUnallocated(length, pluginNumber);
    return true;
  }
  std::memcpy(copy.get(), packet, length);
  try {
    pending_.push_back({std::move(copy), length, pluginNumber});
    pendingBytes_ += ChargeFor(length);
  } catch (const std::bad_alloc&) {
    CountUnallocated(length, pluginNumber);
  }
  return true;
}

void PacketRelay::CountUnallocated(uint32_t length, uint32_t pluginNumber) {
  bool first = false;
  {
    MutexLock lock(&mutex_);
    first = unallocated_++ == 0;
  }
  if (!first) return;
  logger_.Log(VZ_LEVEL_WARNING,
              "ipc packet of %u bytes for plugin number %03X dropped: out of "
              "memory",
              static_cast<unsigned>(length),
              static_cast<unsigned>(pluginNumber));
}

void PacketRelay::Flush() {
  ioThreadRole.AssertHeld();
  if (pending_.empty()) return;
  uint32_t lost = 0;
  {
    MutexLock lock(&mutex_, MutexLock::kBriefly);
    for (Queued& packet : pending_) {
      try {
        queue_.push_back(std::move(packet));
        queuedBytes_ += ChargeFor(queue_.back().length);
      } catch (const std::bad_alloc&) {
        ++lost;
      }
    }
    if (waiting_) changed_.Signal();
  }
  pending_.clear();
  pendingBytes_ = 0;
  for (uint32_t i = 0; i < lost; ++i) CountUnallocated(0, 0);
}

void PacketRelay::WaitForWork() {
  while (queue_.empty() && running_) {
    waiting_ = true;
    changed_.Wait(&mutex_);
    waiting_ = false;
  }
}

// False when `deadline` passed first.
bool PacketRelay::WaitForEmpty(std::chrono::steady_clock::time_point deadline) {
  return emptied_.WaitUntil(&mutex_, deadline);
}

void PacketRelay::Drain(std::chrono::steady_clock::time_point deadline) {
  mainThreadRole.AssertHeld();
  MutexLock lock(&mutex_);
  while (running_ && (!queue_.empty() || handing_)) {
    if (!WaitForEmpty(deadline)) return;
  }
}

bool PacketRelay::SettleBatch(uint64_t bytes) {
  MutexLock lock(&mutex_);
  queuedBytes_ -= bytes;
  handing_ = false;
  if (queue_.empty()) emptied_.Signal();
  if (!roomWanted_ || queuedBytes_.load() > kMaxQueuedBytes / 2) return false;
  roomWanted_ = false;
  return true;
}

void PacketRelay::Run() {
  ScopedThreadLabel label("packet thread");
  std::deque<Queued> batch;
  for (;;) {
    {
      MutexLock lock(&mutex_);
      WaitForWork();
      if (!running_) return;
      batch.swap(queue_);
      handing_ = true;
    }
    uint64_t bytes = 0;
    for (Queued& packet : batch) {
      forward_(packet.bytes.get(), packet.length, packet.pluginNumber);
      packet.bytes.reset();
      bytes += ChargeFor(packet.length);
    }
    batch.clear();
    if (SettleBatch(bytes)) roomMade_();
  }
}

void PacketRelay::Stop() {
  mainThreadRole.AssertHeld();
  {
    MutexLock lock(&mutex_);
    running_ = false;
    changed_.Signal();
  }
  if (thread_.joinable()) thread_.join();
  accepting_ = false;
  std::deque<Queued> left;
  uint32_t unallocated = 0;
  {
    MutexLock lock(&mutex_);
    left.swap(queue_);
    queuedBytes_ = 0;
    unallocated = std::exchange(unallocated_, 0);
  }
  if (!left.empty()) {
    logger_.Log(VZ_LEVEL_WARNING,
                "ipc: %u packets from the supervisor were never forwarded: the "
                "core stopped first",
                static_cast<unsigned>(left.size()));
  }
  if (unallocated > 1) {
    logger_.Log(
        VZ_LEVEL_WARNING,
        "ipc: %u packets from the supervisor were dropped in all: out of "
        "memory",
        static_cast<unsigned>(unallocated));
  }
}

}  // namespace vz

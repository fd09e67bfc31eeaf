#include "ipc/packet_relay.h"

#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "ipc/packet.h"
#include "log/log_message.h"

namespace {

// What a queued packet costs besides its bytes: its record and allocation.
constexpr uint64_t kChargePerPacket = 64;

uint64_t ChargeFor(uint32_t length) { return length + kChargePerPacket; }

}  // namespace

PacketRelay::PacketRelay(Forward forward, RoomMade roomMade)
    : forward_(std::move(forward)), roomMade_(std::move(roomMade)) {}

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
    return true;
  } catch (const std::system_error& error) {
    {
      MutexLock lock(&mutex_);
      running_ = false;
    }
    CORE_LOG(VZ_LEVEL_CRITICAL,
             "ipc packet thread not started: %s; packets are forwarded on the "
             "I/O thread",
             error.what());
    return false;
  }
}

bool PacketRelay::HasRoom() {
  MutexLock lock(&mutex_, MutexLock::kBriefly);
  if (!running_ ||
      queuedBytes_ + ChargeFor(kMaxPacketLength) <= kMaxQueuedBytes) {
    return true;
  }
  roomWanted_ = true;
  return false;
}

bool PacketRelay::Push(const uint8_t* packet, uint32_t length,
                       uint32_t pluginNumber) {
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
  if (copy != nullptr) std::memcpy(copy.get(), packet, length);
  bool firstFailure = false;
  {
    MutexLock lock(&mutex_, MutexLock::kBriefly);
    if (!running_) return false;
    if (copy != nullptr) {
      try {
        queue_.push_back({std::move(copy), length, pluginNumber});
        queuedBytes_ += ChargeFor(length);
        return true;
      } catch (const std::bad_alloc&) {
      }
    }
    firstFailure = unallocated_++ == 0;
  }
  if (firstFailure) {
    CORE_LOG(VZ_LEVEL_WARNING,
             "ipc packet of %u bytes for plugin number %03X dropped: out of "
             "memory",
             static_cast<unsigned>(length),
             static_cast<unsigned>(pluginNumber));
  }
  return true;
}

void PacketRelay::Flush() {
  MutexLock lock(&mutex_, MutexLock::kBriefly);
  if (waiting_ && !queue_.empty()) changed_.Signal();
}

// changed_ is bound to mutex_, which the analysis cannot see through
// CondVar: it is told here, once.
void PacketRelay::WaitForWork() NO_THREAD_SAFETY_ANALYSIS {
  while (queue_.empty() && running_) {
    waiting_ = true;
    changed_.Wait();
    waiting_ = false;
  }
}

// The same for emptied_; false when `deadline` passed first.
bool PacketRelay::WaitForEmpty(std::chrono::steady_clock::time_point deadline)
    NO_THREAD_SAFETY_ANALYSIS {
  return emptied_.WaitUntil(deadline);
}

void PacketRelay::Drain(std::chrono::steady_clock::time_point deadline) {
  mainThreadRole.AssertHeld();
  MutexLock lock(&mutex_);
  while (running_ && (!queue_.empty() || handing_)) {
    if (!WaitForEmpty(deadline)) return;
  }
}

void PacketRelay::Run() {
  for (;;) {
    Queued packet;
    bool tellRoom = false;
    {
      MutexLock lock(&mutex_);
      WaitForWork();
      if (!running_) return;
      packet = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= ChargeFor(packet.length);
      handing_ = true;
      if (roomWanted_ && queuedBytes_ <= kMaxQueuedBytes / 2) {
        roomWanted_ = false;
        tellRoom = true;
      }
    }
    if (tellRoom) roomMade_();
    forward_(packet.bytes.get(), packet.length, packet.pluginNumber);
    MutexLock lock(&mutex_);
    handing_ = false;
    if (queue_.empty()) emptied_.Signal();
  }
}

void PacketRelay::Stop() {
  mainThreadRole.AssertHeld();
  std::deque<Queued> left;
  uint32_t unallocated = 0;
  {
    MutexLock lock(&mutex_);
    running_ = false;
    changed_.Signal();
  }
  if (thread_.joinable()) thread_.join();
  {
    MutexLock lock(&mutex_);
    left.swap(queue_);
    queuedBytes_ = 0;
    unallocated = std::exchange(unallocated_, 0);
  }
  if (!left.empty()) {
    CORE_LOG(VZ_LEVEL_WARNING,
             "ipc: %u packets from the supervisor were never forwarded: the "
             "core stopped first",
             static_cast<unsigned>(left.size()));
  }
  if (unallocated > 1) {
    CORE_LOG(VZ_LEVEL_WARNING,
             "ipc: %u packets from the supervisor were dropped in all: out of "
             "memory",
             static_cast<unsigned>(unallocated));
  }
}

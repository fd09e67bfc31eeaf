// Carries the supervisor packets meant for plugins from the I/O thread,
// which reads them, to a thread of their own, which makes the plugins'
// packet calls one at a time, in the order the packets came. A plugin's slow
// packet call then holds up neither the reading of the packets behind it (a
// stop among them), nor the writes to the supervisor, nor the monitor.
//
// Bounded: the queue holds about kMaxQueuedBytes. The I/O thread reads a
// record only while HasRoom says a whole one fits, and is told through
// `roomMade` once the queue has drained to half, so a plugin that does not
// return holds the supervisor's packets back in the socket rather than in
// the core's memory.
#ifndef VZ_IPC_PACKET_RELAY_H_
#define VZ_IPC_PACKET_RELAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_role.h"
#include "log/logger.h"

namespace vz {

class PacketRelay {
 public:
  // Called on the relay thread, one packet at a time; `packet` (header
  // included, `length` bytes) lives for the call only.
  using Forward = std::function<void(const uint8_t* packet, uint32_t length,
                                     uint32_t pluginNumber)>;
  // Called on the relay thread after HasRoom said no, once it would say yes.
  using RoomMade = std::function<void()>;

  // Packets (and a fixed charge for each) the queue takes before HasRoom
  // says no: 16 records of the longest length.
  static constexpr uint64_t kMaxQueuedBytes = 1u << 20;

  // `logger` outlives the relay.
  PacketRelay(Logger& logger, Forward forward, RoomMade roomMade);
  ~PacketRelay();
  PacketRelay(const PacketRelay&) = delete;
  PacketRelay& operator=(const PacketRelay&) = delete;

  // Main thread, once, before the I/O thread runs. False after a logged
  // failure: Push then refuses, and the caller forwards on its own thread.
  bool Start() REQUIRES(mainThreadRole);
  // I/O thread: true while a record of the longest length fits. False
  // promises one call of `roomMade`.
  bool HasRoom() REQUIRES(ioThreadRole) EXCLUDES(mutex_);
  // I/O thread: keeps a copy of the packet for the next Flush; false when
  // there is no relay thread. A copy that cannot be allocated is dropped,
  // counted and logged (the first one only; Stop tells the count).
  bool Push(const uint8_t* packet, uint32_t length, uint32_t pluginNumber)
      REQUIRES(ioThreadRole) EXCLUDES(mutex_);
  // I/O thread, after a run of Push calls (a receive's worth): queues them
  // and wakes the relay thread, under one lock rather than one per packet.
  void Flush() REQUIRES(ioThreadRole) EXCLUDES(mutex_);
  // Main thread, at shut-down before the plugins' Close: returns once every
  // packet queued has been handed to its plugin and the last call has
  // returned, or `deadline` has passed (a call that does not return holds
  // the stop no longer).
  void Drain(std::chrono::steady_clock::time_point deadline)
      REQUIRES(mainThreadRole) EXCLUDES(mutex_);
  // Main thread, once the plugins are closed and the I/O thread is joined:
  // waits for the packet calls the relay thread has taken, joins it, frees
  // what is left and logs how many packets were never forwarded.
  void Stop() REQUIRES(mainThreadRole) EXCLUDES(mutex_);

 private:
  struct Queued {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length = 0;
    uint32_t pluginNumber = 0;
  };

  void Run() EXCLUDES(mutex_);
  // Accounts for the batch the relay thread has handed out; true when the
  // I/O thread is to be told that there is room again.
  bool SettleBatch(uint64_t bytes) EXCLUDES(mutex_);
  void WaitForWork() REQUIRES(mutex_);
  bool WaitForEmpty(std::chrono::steady_clock::time_point deadline)
      REQUIRES(mutex_);
  void CountUnallocated(uint32_t length, uint32_t pluginNumber)
      EXCLUDES(mutex_);

  // Read-only after construction.
  Logger& logger_;  // thread-safe
  const Forward forward_;
  const RoomMade roomMade_;

  // Main thread only.
  std::thread thread_;
  // Set by Start before the I/O thread runs, cleared by Stop after it was
  // joined: the I/O thread reads it without a lock.
  bool accepting_ = false;

  // I/O thread only: pushed since the last Flush, and their charges.
  std::vector<Queued> pending_ GUARDED_BY(ioThreadRole);
  uint64_t pendingBytes_ GUARDED_BY(ioThreadRole) = 0;

  Mutex mutex_;
  CondVar changed_{&mutex_};  // the relay thread waits on it
  CondVar emptied_{&mutex_};  // Drain waits on it
  std::deque<Queued> queue_ GUARDED_BY(mutex_);
  // Queued and handed out but not yet settled, with the charges; written
  // under mutex_, read by HasRoom without it first.
  std::atomic<uint64_t> queuedBytes_{0};
  bool running_ GUARDED_BY(mutex_) = false;      // Start .. Stop
  bool roomWanted_ GUARDED_BY(mutex_) = false;   // HasRoom said no
  bool waiting_ GUARDED_BY(mutex_) = false;      // the relay thread waits
  bool handing_ GUARDED_BY(mutex_) = false;      // it has a batch out
  uint32_t unallocated_ GUARDED_BY(mutex_) = 0;  // copies that failed
};

}  // namespace vz

#endif  // VZ_IPC_PACKET_RELAY_H_

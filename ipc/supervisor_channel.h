// The supervisor channel: the inherited sequenced-packet socket, the packets
// that come in on it, the plugins' blocks that go out, and the supervisor's
// identity.
//
// Threads: the main thread takes the socket over (TakeOver), arms the first
// receive and starts the packet thread before the I/O thread runs
// (StartReceive, StartForwarding), waits for the identity,
// lets the writer finish what it took before the I/O thread is stopped
// (StopSending), and ends the packet thread and frees what is left to write
// once the I/O thread has been joined (StopForwarding, FreeOutgoing).
// Everything else of the reader and the writer runs on the I/O thread;
// packets for plugins go to them on the packet thread (PacketRelay). Send,
// StopWaiting, IsOpen, linkLost and identity may be called from any thread.
#ifndef VZ_IPC_SUPERVISOR_CHANNEL_H_
#define VZ_IPC_SUPERVISOR_CHANNEL_H_

#include <atomic>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_role.h"
#include "ipc/packet.h"
#include "ipc/packet_relay.h"
#include "ipc/seq_packet_writer.h"

namespace vz {

class SupervisorChannel {
 public:
  // What waits for the pipe at most, in bytes: a supervisor that stops
  // reading must not let the plugins' sends take the heap. 64 MiB is over a
  // thousand records of the longest length, minutes of a site's status
  // traffic; past it a send is refused ("the supervisor is not reading"),
  // counted, and logged once for each plugin.
  static constexpr uint64_t kMaxUnsettledBytes = 64u << 20;
  static constexpr const char* kBacklogFull =
      "the supervisor is not reading: the sends waiting for the pipe hold "
      "64 MiB";

  // Called on the I/O thread for a stop packet and for a lost pipe.
  using RequestStop = std::function<void()>;
  // Called on the packet thread (on the I/O thread when that could not
  // start), one packet at a time in arrival order, for every packet that is
  // neither a stop nor an identity; `packet` (header included, `length`
  // bytes) lives for the call only.
  using Forward = std::function<void(const uint8_t* packet, uint32_t length,
                                     uint32_t pluginNumber)>;

  // What the supervisor said it is; both empty until its identity arrives.
  struct Identity {
    std::string fileName;
    std::string version;
  };

  // `ioService` and `logger` outlive the channel.
  SupervisorChannel(boost::asio::io_context& ioService, Logger& logger,
                    RequestStop requestStop, Forward forward);
  SupervisorChannel(const SupervisorChannel&) = delete;
  SupervisorChannel& operator=(const SupervisorChannel&) = delete;

  // Main thread, once, before the I/O thread runs: takes `fd` over as the
  // socket to the supervisor. False, after a logged failure, when `fd` is no
  // sequenced-packet socket or cannot be registered; a send buffer that
  // cannot take the longest record is logged and does not fail the take-over.
  bool TakeOver(int fd) REQUIRES(mainThreadRole);
  // Any thread: connected, from TakeOver until the pipe is lost.
  bool IsOpen() const { return open_.load(); }
  // Main thread, once, before the I/O thread runs, when IsOpen(): arms the
  // first receive; the I/O thread keeps one armed from then on.
  void StartReceive() REQUIRES(mainThreadRole);
  // Main thread, once, before the I/O thread runs: starts the packet thread.
  // A failure is logged, and packets are then forwarded on the I/O thread.
  void StartForwarding() REQUIRES(mainThreadRole);
  // Main thread, at shut-down before the plugins' Close: returns once the
  // packets read so far have been handed to their plugins and the last call
  // has returned, or `deadline` has passed.
  void DrainForwarding(std::chrono::steady_clock::time_point deadline)
      REQUIRES(mainThreadRole);
  // Main thread, once the plugins are closed and the I/O thread has been
  // joined: waits for the packet call in progress and ends the packet
  // thread; packets still queued are freed, their number logged.
  void StopForwarding() REQUIRES(mainThreadRole);
  // Main thread: returns once the identity has arrived (at once if it came
  // before), StopWaiting() has been called (before or during the wait), or
  // `deadline` has passed.
  void WaitForIdentity(std::chrono::system_clock::time_point deadline)
      REQUIRES(mainThreadRole) EXCLUDES(identityLock_);
  // Any thread: ends WaitForIdentity, now and for good.
  void StopWaiting() EXCLUDES(identityLock_);
  // Any thread: a copy of the latest identity.
  Identity identity() const EXCLUDES(identityLock_);
  // Any thread. Takes `block` (malloc() memory) from module `source` in
  // every case: queues it for the supervisor, to be freed once written, or
  // frees it at once and returns false when the send is refused: a null
  // block, an empty one (which would read as the end of the connection on
  // the other side), or, each with a logged line naming `source` and the
  // length, no pipe, a lost one, a write that has failed before, or a send
  // after StopSending. Only the first refusal of each module for each reason
  // is logged; the later ones are counted for ReportRefusals.
  bool Send(uint32_t source, void* block, uint32_t length) EXCLUDES(sendLock_);
  // Any thread: the pipe was lost. Set before the stop that goes with it is
  // requested.
  bool linkLost() const { return linkLost_.load(); }
  // Main thread, once, at shut-down while the I/O thread still runs: refuses
  // sends from now on and returns once every block taken before has been
  // written, the writer can write no more (failed write, lost pipe), or
  // `deadline` has passed.
  void StopSending(std::chrono::steady_clock::time_point deadline)
      REQUIRES(mainThreadRole) EXCLUDES(sendLock_);
  // Main thread, once the I/O thread has been joined (or never ran): frees
  // the blocks still waiting to be written and logs how many blocks that
  // Send took never went out, unless a failed write's line told of them.
  void FreeOutgoing() REQUIRES(mainThreadRole) EXCLUDES(sendLock_);
  // Main thread, after the plugins are unloaded: logs how many refused sends
  // were not logged one by one.
  void ReportRefusals() REQUIRES(mainThreadRole) EXCLUDES(sendLock_);

  // Totals since the start, for the statistics document. Any thread.
  struct Counts {
    uint64_t packetsReceived = 0;  // every framed packet, header included
    uint64_t packetsSent = 0;      // plugins' blocks written in full
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    uint64_t sendsRefused = 0;  // Send calls that returned false
  };
  Counts counts() const;

 private:
  void ArmReceive() REQUIRES(ioThreadRole);
  void OnReceive(const boost::system::error_code& error, std::size_t bytes)
      REQUIRES(ioThreadRole);
  void HandlePacket(const uint8_t* packet) REQUIRES(ioThreadRole);
  // Packet thread: the queue has room again; has the I/O thread read on.
  void ResumeReceive();
  // `why`: the receive's error text, or that the supervisor closed its end.
  void OnPipeLost(const char* why) REQUIRES(ioThreadRole);
  // Moves the blocks Send handed over to the end of outgoing_ (frees them
  // after a failed write); false, and the writer marked idle, when there
  // were none.
  bool QueueSend() REQUIRES(ioThreadRole) EXCLUDES(sendLock_);
  void WriteNext() REQUIRES(ioThreadRole) EXCLUDES(sendLock_);
  void WriteRest(uint32_t sent) REQUIRES(ioThreadRole) EXCLUDES(sendLock_);
  void FinishFront(const boost::system::error_code& error)
      REQUIRES(ioThreadRole) EXCLUDES(sendLock_);
  // Why a send is refused now, or null when it is taken.
  const char* SendRefusal() const REQUIRES(sendLock_);
  // Writes the block as one record now if the socket takes it whole.
  bool SendNow(const void* block, uint32_t length) REQUIRES(sendLock_);
  // Counts `blocks` taken blocks of `bytes` as gone out (or told of in a
  // log line), as sent too when `written`, and wakes StopSending.
  void Settle(uint32_t blocks, uint64_t bytes, bool written = false)
      EXCLUDES(sendLock_);
  // Wakes StopSending: the writer can write no more.
  void WakeStopSending() EXCLUDES(sendLock_);
  void FreeOutgoingPackets() REQUIRES(ioThreadRole) EXCLUDES(sendLock_);
  // Takes `*count` and `*bytes`, two of the counters sendLock_ guards, and
  // leaves 0 in their place; once the lock is released, logs "ipc send:
  // <count> <what> of <bytes> bytes in all <tail>" unless the count was 0.
  void LogTaken(uint32_t* count, uint64_t* bytes, const char* what,
                const char* tail) EXCLUDES(sendLock_);
  // Waits on identityChanged_; false when `deadline` passed first.
  bool WaitForChange(std::chrono::system_clock::time_point deadline)
      REQUIRES(identityLock_);
  // Waits on settled_; false when `deadline` passed first.
  bool WaitForSettled(std::chrono::steady_clock::time_point deadline)
      REQUIRES(sendLock_);

  // Read-only after construction.
  boost::asio::io_context& ioService_;
  // Thread-safe.
  Logger& logger_;
  const RequestStop requestStop_;
  const Forward forward_;

  // Assigned by TakeOver; then the I/O thread's (StartReceive and
  // FreeOutgoing stand in for it before it runs and after it is joined).
  boost::asio::generic::seq_packet_protocol::socket socket_
      GUARDED_BY(ioThreadRole);
  // Mirrors socket_.is_open() for the other threads: set by TakeOver,
  // cleared on the I/O thread when the pipe is lost.
  std::atomic<bool> open_{false};
  // Set on the I/O thread when the pipe is lost, never cleared.
  std::atomic<bool> linkLost_{false};

  // The write side, I/O thread only.
  std::deque<OutgoingPacket> outgoing_ GUARDED_BY(ioThreadRole);
  // What QueueSend swaps with handedOver_, empty between takes: the
  // two vectors keep their capacity, so a take allocates nothing.
  std::vector<OutgoingPacket> taken_ GUARDED_BY(ioThreadRole);
  SeqPacketWriter writer_ GUARDED_BY(ioThreadRole){socket_};
  // Set on the I/O thread when a write has failed, never cleared; read by
  // Send on any thread, which then refuses, and by StopSending, which the
  // I/O thread wakes under sendLock_ after setting it.
  std::atomic<bool> writeFailed_{false};

  // sendLock_ guards what Send took and what became of it: Send (any
  // thread) counts a block in, the I/O thread counts it out once written,
  // StopSending (main thread) closes the door and waits on settled_ for the
  // count to reach 0, and FreeOutgoing reads what is left.
  Mutex sendLock_;
  CondVar settled_{&sendLock_};
  bool sendsStopped_ GUARDED_BY(sendLock_) = false;
  // Blocks Send took that have neither been written nor told of in the
  // failed write's line, and their bytes.
  uint32_t unsettledBlocks_ GUARDED_BY(sendLock_) = 0;
  uint64_t unsettledBytes_ GUARDED_BY(sendLock_) = 0;
  // Blocks Send took that the I/O thread has not moved to outgoing_ yet, in
  // the order taken; each is one of the unsettled blocks, which StopSending
  // waits for and FreeOutgoing frees, as it does those in outgoing_.
  std::vector<OutgoingPacket> handedOver_ GUARDED_BY(sendLock_);
  // The I/O thread is writing, or has been told to: it takes handedOver_
  // before it goes idle, so Send posts to it only when this is false, and
  // blocks sent while it writes cost no wake-up.
  bool writerBusy_ GUARDED_BY(sendLock_) = false;
  // The (module, reason) pairs whose first refusal was logged, so that a
  // plugin that keeps sending to a supervisor the core cannot reach does
  // not flood the log; the refusals after the first, and their bytes.
  std::set<std::pair<uint32_t, const char*>> refusalsLogged_
      GUARDED_BY(sendLock_);
  uint32_t unloggedRefusals_ GUARDED_BY(sendLock_) = 0;
  uint64_t unloggedRefusedBytes_ GUARDED_BY(sendLock_) = 0;
  // The pipe's descriptor while it is open, for Send to write a block at
  // once on its own thread when nothing is queued before it: set by
  // TakeOver, -1 from before the I/O thread closes the socket.
  int directFd_ GUARDED_BY(sendLock_) = -1;

  // The read side, I/O thread only.
  ReceiveBuffer receiveBuffer_ GUARDED_BY(ioThreadRole);
  // A stop packet was in the record being framed: the stop is requested
  // once the packets behind it in the record are queued too.
  bool stopInRecord_ GUARDED_BY(ioThreadRole) = false;
  // No receive is armed: the packet queue is full.
  bool receivePaused_ GUARDED_BY(ioThreadRole) = false;
  // The flags of every receive, which the I/O thread arms and runs.
  boost::asio::socket_base::message_flags receiveFlags_
      GUARDED_BY(ioThreadRole) = 0;

  // identityLock_ guards the identity and the two flags that end the wait;
  // identityChanged_ is signalled when either flag is set.
  mutable Mutex identityLock_;
  CondVar identityChanged_{&identityLock_};
  Identity identity_ GUARDED_BY(identityLock_);
  bool identityReceived_ GUARDED_BY(identityLock_) = false;
  bool stopWaiting_ GUARDED_BY(identityLock_) = false;

  // Written by the I/O thread only (load and store), read anywhere.
  std::atomic<uint64_t> packetsReceived_{0};
  std::atomic<uint64_t> bytesReceived_{0};
  // Written under sendLock_ (load and store), by Send's direct write and by
  // Settle once the I/O thread has written a block; read anywhere.
  std::atomic<uint64_t> packetsSent_{0};
  std::atomic<uint64_t> bytesSent_{0};
  // Written by any thread that sends (fetch_add), read anywhere.
  std::atomic<uint64_t> sendsRefused_{0};

  // Has its own lock and thread.
  PacketRelay relay_;
};

}  // namespace vz

#endif  // VZ_IPC_SUPERVISOR_CHANNEL_H_

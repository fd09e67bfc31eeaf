// The event bus: the queue of posted events and the dispatch loop that
// delivers them to the plugins, the plugin-event entry's operations, and who
// holds each delivered block.
#ifndef VZ_EVENTS_EVENT_BUS_H_
#define VZ_EVENTS_EVENT_BUS_H_

#include <vuzozor/plugin_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "abi/plugin_list.h"
#include "base/call_watch.h"
#include "base/keyed_rate_limit.h"
#include "base/mutex.h"
#include "base/rate_limited_count.h"
#include "base/thread_annotations.h"
#include "base/thread_role.h"
#include "events/admission_gate.h"
#include "events/carrier_threads.h"
#include "events/event_queue.h"
#include "events/freed_blocks.h"
#include "events/overload_report.h"
#include "events/ownership_registry.h"
#include "events/stream_registry.h"
#include "events/subscriber_index.h"
#include "log/logger.h"

namespace vz {

// The size of a cache line on the machines the core runs on.
inline constexpr std::size_t kCacheLine = 64;

// One per process: the constructor registers the bus behind
// CorePluginEventEntry and as the logger's forwarder, the destructor takes it
// away from both.
class EventBus final : private LogForwarder {
 public:
  // Hands a block from module `source` to the supervisor and takes it in
  // every case; false when the channel refuses it. Any thread.
  using SendFunction =
      std::function<bool(uint32_t source, void* block, uint32_t length)>;

  // `logger` and `plugins` must outlive the bus; the bus logs through the
  // logger, writes the plugins' log lines to the logger's sink and forwards the
  // core's lines to the subscribing plugins. The bus only reads the list:
  // the main thread without its lock, other threads through ForEach.
  // Checking mode (VUZOZOR_CHECK_BLOCKS=1) is read here.
  EventBus(Logger& logger, const PluginList& plugins, SendFunction send,
           QueueBounds bounds = {});
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  // Frees what is still queued: the lines logged before a dispatch loop that
  // never ran, each with the copy of its text.
  ~EventBus();

  // The handler behind the plugin-event entry. Any thread. -1, after a
  // logged refusal, for a null block; -1 with `result` -1 when the call ran
  // out of memory, with nothing of it left half done (logged at most once
  // per kReportInterval, with the count of the others). 0 otherwise.
  // A post that would take the queue past its bound gets
  // VZ_RESULT_THROTTLED, unless it is a document of the core (posted
  // through CoreDocumentEntry); a log line is still written by the sink.
  int32_t PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
      EXCLUDES(queueLock_);

  // Delivers queued events in order until a stop is requested and the queue
  // is empty, or kStopDrainNs after the stop request: what is left then is
  // freed undelivered, and counted in a line. An event whose delivery runs
  // out of memory is dropped there, and counted. Main thread.
  void DispatchEvents() REQUIRES(mainThreadRole) EXCLUDES(queueLock_);

  // Any thread, any number of times: posts are refused from now on, and the
  // dispatch loop returns once it has delivered what was queued before (or
  // once the drain time is up).
  void RequestStop() EXCLUDES(queueLock_);
  // Any thread, without a lock.
  bool stopRequested() const { return stopRequested_.load(); }

  // Whether gated events are throttled. Any thread (the monitor's).
  void SetThrottling(bool on) { throttling_.store(on); }

  // For shut-down, after the stop request and before the plugins close:
  // carriers waiting for their reader slot give up. Any thread.
  void RefuseClaims() { streams_.RefuseClaims(); }

  // Logs every block a plugin still holds and forgets it. Once, at the end,
  // while the log path is still alive. Any thread. A host that goes on once
  // its plugins are unloaded (the test kit) has the blocks freed too.
  void ReportLeaks(bool freeBlocks = false);

  // The dispatch loop's plugin call in progress: written by the main thread,
  // checked by the monitor on the I/O thread; lock-free.
  CallWatch& dispatchWatch() { return dispatchWatch_; }

  // Posts refused at the queue's bound since the start. Any thread.
  uint64_t refusedAtBound() const { return refusals_.total(); }

  // What the queue holds, for the statistics document. Any thread; takes
  // the event-queue lock briefly.
  struct QueueFigures {
    uint64_t events = 0;   // queued or in the batch in delivery, now
    uint64_t highest = 0;  // the most at once since the last call
    uint64_t bytes = 0;    // what those take of the byte bound, now
    uint64_t dropped = 0;  // refused at the bound, or never delivered
  };
  QueueFigures TakeQueueFigures() EXCLUDES(queueLock_);

  // How long the dispatch loop goes on delivering after a stop request.
  static constexpr int64_t kStopDrainNs = 5'000'000'000;
  // Reports of a repeated condition (the bound, memory) come at most this
  // often.
  static constexpr int64_t kReportInterval = 10'000'000'000;

 private:
  // The logger's forwarder: a core line, already written to the sink, is
  // posted as a plugin's log line is. Any thread.
  void ForwardLog(const _EventParmsIn& event) override EXCLUDES(queueLock_);
  // The line on a call that ran out of memory, at a bounded rate.
  void ReportNoMemory(const _EventParmsIn& in);
  // One row of the plugin-event entry's table of operations: the call it
  // takes, and what runs it.
  enum class Source { kAny, kZero, kModule };
  // No operation's whole value: the row takes any `kinds`.
  static constexpr uint32_t kAnyKinds = 0;
  struct Operation {
    uint32_t kinds;  // the whole value it takes, or kAnyKinds
    Source source;   // kZero: source 0; kModule: any other
    void (EventBus::*run)(const _EventParmsIn& in, _EventParmsOut& out);

    constexpr bool Applies(const _EventParmsIn& in) const {
      return (kinds == kAnyKinds || in.kinds == kinds) &&
             (source == Source::kAny ||
              (in.source == 0) == (source == Source::kZero));
    }
  };
  class PendingPost;

  void RunOperation(const _EventParmsIn& in, _EventParmsOut& out);
  // A module's post: its log line to the sink first, then PostEvent.
  void PostOperation(const _EventParmsIn& in, _EventParmsOut& out)
      EXCLUDES(queueLock_);
  void ReleaseOperation(const _EventParmsIn& in, _EventParmsOut& out);
  void SendOperation(const _EventParmsIn& in, _EventParmsOut& out);
  void CancelOperation(const _EventParmsIn& in, _EventParmsOut& out);
  void DirectRequest(const _EventParmsIn& in, _EventParmsOut& out);
  // Starts one carrier thread for `read`, whose gate the caller entered and
  // whose place it reserved; false, with the reason in `failure`, when there is
  // no memory for the copy of the data or no thread.
  bool StartCarrier(PluginEntryPoint read,
                    const std::shared_ptr<CarrierGate>& gate,
                    const std::string& fileName, const _EventParmsIn& in,
                    FreedBlocks* freed, char (&failure)[192]);
  // A rate-limited line about a refused carrier of plugin `reader`.
  void ReportRefusedCarrier(const std::string& reader, const char* reason);
  void PostEvent(const _EventParmsIn& in, _EventParmsOut& out)
      EXCLUDES(queueLock_);
  // Delivers `batch` in order; false when the stop's drain time ran out
  // first, the rest of the batch then freed undelivered. With
  // `creditAsDelivered` the bound gets back what is delivered as it goes.
  bool DeliverBatch(const std::vector<_EventParmsIn>& batch,
                    bool creditAsDelivered) REQUIRES(mainThreadRole)
      EXCLUDES(queueLock_);
  // DeliverEvent, but an event that runs out of memory is dropped.
  void DeliverOrDrop(const _EventParmsIn& record) REQUIRES(mainThreadRole);
  void DeliverEvent(const _EventParmsIn& record) REQUIRES(mainThreadRole);
  // Frees an undelivered record: its copy, its reader slot, its source's
  // admission.
  void DropRecord(const _EventParmsIn& record);
  // Frees what the queue still holds after the drain time; the count.
  std::size_t DropQueued() REQUIRES(mainThreadRole) EXCLUDES(queueLock_);
  // Counts a post refused at the bound; its pending post gives back what it
  // took.
  void RefuseAtBound(const _EventParmsIn& record, _EventParmsOut& out);
  // The bound's report, when one is due at `now` (or `now` is 0: the last).
  void MaybeReportOverload(int64_t now) REQUIRES(mainThreadRole);
  void ReportMemoryDrops(bool last) REQUIRES(mainThreadRole);
  // The walk over the whole list, for configuration events and whenever the
  // subscriber index could not be built.
  void DeliverToEveryPlugin(const _EventParmsIn& record, uint32_t match)
      REQUIRES(mainThreadRole);
  void DeliverWrite(uint32_t pluginId, PluginEntryPoint write,
                    const char* fileName, PluginCounters* counters,
                    const _EventParmsIn& record, int64_t& clock)
      REQUIRES(mainThreadRole);
  void DeliverConfig(const PLUGININFO& plugin, const _EventParmsIn& record)
      REQUIRES(mainThreadRole);
  // True when subscribers_ matches the plugin list as it is now; rebuilds it
  // when the list changed since.
  bool SubscriberIndexCurrent() REQUIRES(mainThreadRole);
  // `threw`: the plugin let an exception out (logged here, at a bounded
  // rate); the call then failed with -1 and its out-block is not read.
  // `counters` (may be null) count the delivery. A Write passes `clock`:
  // its call is timed from the coarse reading there (0: read now), and the
  // reading at its end is left there for the next Write of the event.
  int32_t WatchedCall(const char* fileName, const char* entry,
                      PluginEntryPoint call, void* in, void* out,
                      PluginCounters* counters, int64_t* clock, bool& threw)
      REQUIRES(mainThreadRole);
  // The dispatch loop counts a queued post of `record`'s source.
  void CountPosted(const _EventParmsIn& record) REQUIRES(mainThreadRole) {
    if (PluginCounters* counters = plugins_.CountersOf(record.source)) {
      AddRelaxed(counters->posted, 1);
    }
  }
  // A release dropped `removed` holds of the plugin with `counters`.
  static void CountReleased(PluginCounters* counters, std::size_t removed) {
    if (counters != nullptr && removed != 0) {
      counters->blocksKept.fetch_sub(static_cast<int64_t>(removed),
                                     std::memory_order_relaxed);
    }
  }
  // Frees a block that nobody holds any more, emptying its reader slot. In
  // checking mode the freed-block memory takes it instead; false then, with
  // nothing done, when it took the block before: a second release.
  bool DisposeBlock(void* block);
  // The dispatch loop's watch for posts reads only the queue's atomic count
  // (EventQueue::MaybeNonEmpty), which needs no lock.
  const EventQueue& QueueWithoutLock() const NO_THREAD_SAFETY_ANALYSIS {
    return queue_;
  }
  void ReportSecondRelease(uint32_t source, const void* block);

  // Read-only after construction; each is thread-safe on its own.
  Logger& logger_;
  const PluginList& plugins_;
  const SendFunction send_;
  // Checking mode: blocks freed on a plugin's behalf go to freedBlocks_.
  const bool checkBlocks_;
  const QueueBounds bounds_;

  // Guards the queue and the stop request's write; the dispatch loop waits
  // on queueCondition_ for a post or the stop.
  // Posters and the dispatch loop share these lines; what only one side
  // writes (the registries, the call watch) starts on lines of its own.
  alignas(kCacheLine) Mutex queueLock_;
  CondVar queueCondition_{&queueLock_};
  EventQueue queue_ GUARDED_BY(queueLock_);
  // Written under queueLock_, read anywhere without it.
  std::atomic<bool> stopRequested_{false};
  // Steady ns of the first stop request; written with stopRequested_.
  std::atomic<int64_t> stopRequestedAt_{0};
  // Written by the monitor, read by posts on any thread; no ordering rides
  // on it.
  std::atomic<bool> throttling_{false};

  // Checking mode: a release that leaves a block held by nobody and the
  // block's disposal are one step against every other release and the
  // dispatch loop's end of an event, so that of two releases of a block the
  // second always finds it in freedBlocks_. Taken before the registries'
  // locks.
  Mutex disposeLock_;

  // Each has its own lock.
  alignas(kCacheLine) OwnershipRegistry ownership_;
  AdmissionGate admissionGate_;
  StreamRegistry streams_;
  FreedBlocks freedBlocks_;

  // Refusals at the bound; its own lock.
  alignas(kCacheLine) PostRefusals refusals_;
  // Any thread.
  RateLimitedCount noMemoryReports_{kReportInterval};

  alignas(kCacheLine) CallWatch dispatchWatch_;
  // Plugin calls that threw, by plugin, for their bounded lines: those of
  // the dispatch loop and those of carriers. Each has its own lock.
  KeyedRateLimit dispatchThrows_{kNanosecondsPerSecond};
  KeyedRateLimit carrierThrows_{kNanosecondsPerSecond};
  // The dispatch loop's overload and memory reports.
  SubscriberTimes subscriberTimes_ GUARDED_BY(mainThreadRole);
  int64_t overloadReportDue_ GUARDED_BY(mainThreadRole) = 0;
  int64_t timedSince_ GUARDED_BY(mainThreadRole) = 0;
  uint64_t memoryDrops_ GUARDED_BY(mainThreadRole) = 0;
  uint64_t memoryDropsReported_ GUARDED_BY(mainThreadRole) = 0;
  // Events taken into the queue and never delivered (out of memory in
  // delivery, left at the stop's drain time). Written by the dispatch loop
  // only, read by the statistics.
  std::atomic<uint64_t> undelivered_{0};
  RateLimitedCount memoryDropReports_{kReportInterval};
  // The dispatch loop's own. Built from the list as it was after
  // indexedChanges_ of its changes; indexValid_ false: build it again.
  SubscriberIndex subscribers_ GUARDED_BY(mainThreadRole);
  uint64_t indexedChanges_ GUARDED_BY(mainThreadRole) = 0;
  bool indexValid_ GUARDED_BY(mainThreadRole) = false;

  // Has its own lock. Last, so that its destructor, which joins the
  // carriers, runs before those of the members they use.
  CarrierThreads carrierThreads_;
};

// The plugin-event entry handed to every plugin: it calls the bus.
extern "C" int32_t CorePluginEventEntry(_EventParmsIn* in, _EventParmsOut* out);

// The same entry for the core's own documents (settings, memory status,
// plugin report): what it posts is never refused by the queue's bound, log
// lines excepted. Only the core calls it.
extern "C" int32_t CoreDocumentEntry(_EventParmsIn* in, _EventParmsOut* out);

}  // namespace vz

#endif  // VZ_EVENTS_EVENT_BUS_H_

// The dispatch loop: delivers queued events one at a time, in queue order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <vector>

#include "abi/call_blocks.h"
#include "abi/entry_point_call.h"
#include "abi/match.h"
#include "base/brief_lock.h"
#include "base/time_units.h"
#include "events/event_bus.h"
#include "log/log_message.h"

namespace vz {

namespace {

// How long the loop watches for a post before it goes to sleep: a steady
// stream of posts then does not cost a sleep and a wake-up per record.
constexpr auto kWatchForPosts = std::chrono::microseconds(20);
// After a batch smaller than this, a post already waiting says that posts
// come about as fast as the loop delivers them: taken at once, each batch
// would be a record or two, and the loop would take the queue's lines (its
// lock, its count, the records) from the poster at every post, which then
// waits for them at its own next lock. The loop leaves the queue alone for
// kGatherTime instead and takes what came meanwhile in one batch. A larger
// batch says the loop is the slower side, and it takes the next at once; a
// loop that had to watch or wait for its post takes it at once too, so
// paced posts lose nothing of their latency.
constexpr std::size_t kGatherBelow = 64;
// A few posts' time: what a record of a stream may wait in the queue more.
constexpr auto kGatherTime = std::chrono::microseconds(4);
// A batch vector that grew past this under a backlog gives its storage back.
constexpr std::size_t kMaxKeptRecords = 4096;
// Near the bound, the loop gives back what it delivered every this many
// records: a lock per batch of them rather than per record.
constexpr std::size_t kCreditEvery = 64;
// The loop looks at the stop's drain time and the bound's report every
// this many records of a batch.
constexpr std::size_t kCheckEvery = 64;
// How long the subscribers are timed before the bound's report names the
// one that holds up the loop.
constexpr int64_t kTimingNs = 1'000'000'000;

// Without the event-queue lock: returns once the queue may hold a record, a
// stop was requested, or kWatchForPosts has passed. With `gather`, a queue
// that holds a record already is left alone for kGatherTime first.
void WatchForPosts(const EventQueue& queue, const std::atomic<bool>& stop,
                   bool gather) {
  if (gather && queue.MaybeNonEmpty()) {
    const auto until = std::chrono::steady_clock::now() + kGatherTime;
    for (int i = 1; !stop.load(std::memory_order_relaxed); ++i) {
      CpuRelax();
      if (i % 16 == 0 && std::chrono::steady_clock::now() > until) return;
    }
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kWatchForPosts;
  for (int i = 1;; ++i) {
    if (queue.MaybeNonEmpty() || stop.load(std::memory_order_relaxed)) return;
    if (i % 16 == 0 && std::chrono::steady_clock::now() > deadline) return;
    CpuRelax();
  }
}

}  // namespace

// Takes every queued record under one acquisition of the lock and delivers
// them in order without it; after a stop request it goes on until the queue
// is empty (posts are refused by then), or until the drain time is up. Only
// a post into an empty queue and the stop request wake it, and, while
// refusals at the bound wait for their report, the report's time.
void EventBus::DispatchEvents() {
  mainThreadRole.AssertHeld();
  // Whatever was done to the list before this run, the index is built anew.
  indexValid_ = false;
  std::vector<_EventParmsIn> batch;
  try {
    batch.reserve(EventQueue::kInitialRecords);
  } catch (const std::bad_alloc&) {
    // The swap with the queue hands the batch storage anyway.
  }
  bool gather = false;
  for (;;) {
    WatchForPosts(QueueWithoutLock(), stopRequested_, gather);
    bool stopping = false;
    bool creditAsDelivered = false;
    {
      MutexLock lock(&queueLock_, MutexLock::kBriefly);
      queue_.BatchDone();
      while (queue_.empty()) {
        if (stopRequested_.load()) {
          stopping = true;
          break;
        }
        queue_.MarkWaiting();
        if (!refusals_.pending()) {
          queueCondition_.Wait(&queueLock_);
          continue;
        }
        const auto due = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(overloadReportDue_));
        if (!queueCondition_.WaitUntil(&queueLock_, due)) break;
      }
      if (!stopping) {
        queue_.TakeAll(batch);
        // Near the bound, posters see the room as it comes, not only once
        // the whole batch is through.
        creditAsDelivered = 2 * queue_.batchRecords() >= bounds_.records ||
                            2 * queue_.bytes() >= bounds_.bytes;
      }
    }
    if (refusals_.pending()) MaybeReportOverload(SteadyNowNs());
    if (stopping) break;
    const bool drained = DeliverBatch(batch, creditAsDelivered);
    gather = batch.size() < kGatherBelow;
    batch.clear();
    if (batch.capacity() > kMaxKeptRecords) {
      std::vector<_EventParmsIn>().swap(batch);
      try {
        batch.reserve(EventQueue::kInitialRecords);
      } catch (const std::bad_alloc&) {
      }
    }
    if (!drained) break;
  }
  if (refusals_.pending()) MaybeReportOverload(0);
  ReportMemoryDrops(true);
}

bool EventBus::DeliverBatch(const std::vector<_EventParmsIn>& batch,
                            bool creditAsDelivered) {
  std::size_t uncredited = 0;
  uint64_t uncreditedBytes = 0;
  // Posts come in runs of one source: its counters are looked up once a run.
  uint32_t source = 0;
  PluginCounters* posted = nullptr;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].source != source) {
      source = batch[i].source;
      posted = plugins_.CountersOf(source);
    }
    if (posted != nullptr) AddRelaxed(posted->posted, 1);
    // Not at every record: the stop flag shares its line with the lock
    // that every post takes.
    if (i % kCheckEvery == 0) {
      // Acquire: the stop's time was stored before the flag.
      if (stopRequested_.load(std::memory_order_acquire) &&
          CoarseNowNs() - stopRequestedAt_.load(std::memory_order_relaxed) >
              kStopDrainNs) {
        for (std::size_t j = i; j < batch.size(); ++j) {
          if (j > i) CountPosted(batch[j]);
          DropRecord(batch[j]);
        }
        const std::size_t dropped = batch.size() - i + DropQueued();
        AddRelaxed(undelivered_, dropped);
        logger_.Log(VZ_LEVEL_WARNING,
                    "%zu events not delivered within %d seconds of the stop "
                    "request; freed",
                    dropped,
                    static_cast<int>(kStopDrainNs / kNanosecondsPerSecond));
        return false;
      }
      if (refusals_.pending()) MaybeReportOverload(SteadyNowNs());
    }
    DeliverOrDrop(batch[i]);
    if (!creditAsDelivered) continue;
    ++uncredited;
    uncreditedBytes += EventQueue::CostOf(batch[i]);
    if (uncredited == kCreditEvery) {
      MutexLock lock(&queueLock_, MutexLock::kBriefly);
      queue_.Credit(uncredited, uncreditedBytes);
      uncredited = 0;
      uncreditedBytes = 0;
    }
  }
  return true;
}

void EventBus::DeliverOrDrop(const _EventParmsIn& record) {
  try {
    DeliverEvent(record);
  } catch (const std::bad_alloc&) {
    // The plugins that had the event keep what they kept; the core lets
    // go of the block unless a hold may have gone unrecorded.
    if (ownership_.AbandonEvent(record.data, VZ_CORE_MODULE_ID)) {
      DisposeBlock(record.data);
    }
    ++memoryDrops_;
    AddRelaxed(undelivered_, 1);
    ReportMemoryDrops(false);
  }
}

void EventBus::DropRecord(const _EventParmsIn& record) {
  DisposeBlock(record.data);
  if ((record.kinds & VZ_KIND_1) != 0 &&
      (record.class_ & VZ_CLASS_GATED) != 0) {
    admissionGate_.Forget(record.source);
  }
}

std::size_t EventBus::DropQueued() {
  std::vector<_EventParmsIn> rest;
  {
    MutexLock lock(&queueLock_);
    queue_.TakeAll(rest);
    queue_.BatchDone();
  }
  for (const _EventParmsIn& record : rest) {
    CountPosted(record);
    DropRecord(record);
  }
  return rest.size();
}

void EventBus::MaybeReportOverload(int64_t now) {
  if (now != 0 && now < overloadReportDue_) return;
  if (now != 0 && timedSince_ == 0) {
    // Time the subscribers for a while first: the report names the one
    // that holds up the loop.
    timedSince_ = now;
    subscriberTimes_.Clear();
    overloadReportDue_ = std::max(overloadReportDue_, now + kTimingNs);
    return;
  }
  const int64_t reportedAt = now != 0 ? now : SteadyNowNs();
  const PostRefusals::Counts counts = refusals_.Take();
  const SubscriberTimes::Subscriber slowest = subscriberTimes_.Slowest();
  const int64_t timedNs = reportedAt - timedSince_;
  subscriberTimes_.Clear();
  timedSince_ = 0;
  overloadReportDue_ = reportedAt + kReportInterval;
  if (counts.total == 0) return;

  // Fixed buffers: this runs where memory may have run out.
  char refused[256] = "";
  std::size_t used = 0;
  for (std::size_t i = 0; i < counts.used && used < sizeof refused; ++i) {
    const PostRefusals::Source& source = counts.sources[i];
    const char* name = "core";
    char id[16];
    if (source.source != VZ_CORE_MODULE_ID) {
      std::snprintf(id, sizeof id, "%08lX",
                    static_cast<unsigned long>(source.source));
      name = id;
      for (const PLUGININFO& plugin : plugins_.MainThreadView()) {
        if (plugin.pluginId() == source.source) name = plugin.fileName.c_str();
      }
    }
    const int n = std::snprintf(
        refused + used, sizeof refused - used, "%s%s %llu%s", i ? ", " : "",
        name, static_cast<unsigned long long>(source.posts),
        source.logLines != 0 ? " (log lines among them)" : "");
    if (n > 0) used += static_cast<std::size_t>(n);
  }
  if (counts.otherPosts != 0 && used < sizeof refused) {
    std::snprintf(refused + used, sizeof refused - used, ", others %llu",
                  static_cast<unsigned long long>(counts.otherPosts));
  }
  char holder[160] = "no subscriber timed";
  if (slowest.fileName != nullptr) {
    std::snprintf(holder, sizeof holder,
                  "subscriber %s spent %lld ms in %llu Write calls of the "
                  "last %lld ms",
                  slowest.fileName,
                  static_cast<long long>(slowest.ns / 1'000'000),
                  static_cast<unsigned long long>(slowest.calls),
                  static_cast<long long>(timedNs / 1'000'000));
  }
  logger_.Log(VZ_LEVEL_WARNING,
              "event queue at its bound (%zu events or %llu MiB): %llu posts "
              "refused (%s); %s",
              bounds_.records,
              static_cast<unsigned long long>(bounds_.bytes >> 20),
              static_cast<unsigned long long>(counts.total), refused, holder);
}

void EventBus::ReportMemoryDrops(bool last) {
  const uint64_t unreported = memoryDrops_ - memoryDropsReported_;
  if (unreported == 0) return;
  uint64_t reports = 0;
  if (!memoryDropReports_.Count(reports, CoarseNowNs()) && !last) return;
  memoryDropsReported_ = memoryDrops_;
  logger_.Log(VZ_LEVEL_WARNING,
              "%llu events dropped in delivery: out of memory (%llu since the "
              "start)",
              static_cast<unsigned long long>(unreported),
              static_cast<unsigned long long>(memoryDrops_));
}

// The monitor reports the call if it stalls.
//
// A Write is timed with the coarse clock that the call watch reads anyway
// at its start, read once more at its end: no precise clock read per
// delivery. Each coarse difference is the call's true duration plus an
// error of less than one tick of that clock (a few milliseconds) either
// way, which averages out over many calls, so the sum is an unbiased total;
// the longest is good to a tick. A call shorter than a tick mostly reads 0,
// now and then a whole tick. Within one event, a Write's end reading is the
// next Write's start (`clock`): one read a delivery rather than two, which
// the sixteen-subscriber rows of the benchmark would feel. What that adds to
// each Write is the core's own few nanoseconds between two deliveries.
int32_t EventBus::WatchedCall(const char* fileName, const char* entry,
                              PluginEntryPoint call, void* in, void* out,
                              PluginCounters* counters, int64_t* clock,
                              bool& threw) {
  mainThreadRole.AssertHeld();
  const int64_t startClock =
      clock != nullptr && *clock != 0 ? *clock : CoarseNowNs();
  dispatchWatch_.Begin(fileName, entry,
                       dispatchWatch_.NextStartTime(startClock));
  const EntryPointCall made = CallEntryPoint(fileName, call, in, out);
  const int32_t rc = made.rc;
  threw = made.threw;
  uint64_t count = 0;
  if (threw && dispatchThrows_.Count(fileName, count)) {
    logger_.Log(VZ_LEVEL_CRITICAL,
                VZ_ENTRY_POINT_THREW_FORMAT " (%llu calls since the last line)",
                fileName, entry, made.what,
                static_cast<unsigned long long>(count));
  }
  CallWatch::Call stalled;
  const bool reported = dispatchWatch_.End(stalled);
  if (clock != nullptr) *clock = CoarseNowNs();
  if (counters != nullptr) {
    if (clock != nullptr) {
      AddRelaxed(counters->writes, 1);
      // Most calls end within the tick they began in: nothing more to add.
      const auto took = static_cast<uint64_t>(*clock - startClock);
      if (took != 0) {
        AddRelaxed(counters->writeNs, took);
        if (took > counters->writeLongestNs.load(std::memory_order_relaxed)) {
          counters->writeLongestNs.store(took, std::memory_order_relaxed);
        }
      }
    } else {
      AddRelaxed(counters->configDeliveries, 1);
    }
    if (reported) CountRelaxed(counters->stalls);
  }
  if (reported) {
    logger_.Log(VZ_LEVEL_WARNING, "plugin %s %s returned after %d seconds",
                stalled.plugin, stalled.entry,
                static_cast<int>((SteadyNowNs() - stalled.startedAt) /
                                 kNanosecondsPerSecond));
  }
  return rc;
}

bool EventBus::SubscriberIndexCurrent() {
  const uint64_t changes = plugins_.MainThreadChanges();
  if (!indexValid_ || indexedChanges_ != changes) {
    indexValid_ = subscribers_.Rebuild(plugins_.MainThreadView());
    indexedChanges_ = changes;
  }
  return indexValid_;
}

// Reads the plugin list without its lock: only the main thread changes it.
void EventBus::DeliverEvent(const _EventParmsIn& record) {
  mainThreadRole.AssertHeld();
  void* const data = record.data;
  ownership_.BeginEvent(data, VZ_CORE_MODULE_ID);
  const uint32_t match = DeliveryMatchValue(record.class_);
  if (IsConfiguration(record.kinds) || !SubscriberIndexCurrent()) {
    DeliverToEveryPlugin(record, match);
  } else {
    const bool timed = timedSince_ != 0;
    int64_t clock = 0;
    subscribers_.ForEachSubscriber(
        record.kinds, match,
        [this, &record, timed,
         &clock](const SubscriberIndex::Subscriber& subscriber) {
          mainThreadRole.AssertHeld();
          const int64_t startedAt = timed ? SteadyNowNs() : 0;
          DeliverWrite(subscriber.pluginId, subscriber.write,
                       subscriber.fileName, subscriber.counters, record, clock);
          if (timed) {
            subscriberTimes_.Add(subscriber.pluginId, subscriber.fileName,
                                 SteadyNowNs() - startedAt);
          }
        });
  }
  // A payload-0 event has no block: nothing to let go of, nothing to free.
  if (data == nullptr) return;
  // A fresh copy of the bus: never one that checking mode took before.
  if (!checkBlocks_) {
    if (ownership_.EndEvent(data, VZ_CORE_MODULE_ID)) DisposeBlock(data);
    return;
  }
  MutexLock lock(&disposeLock_);
  if (ownership_.EndEvent(data, VZ_CORE_MODULE_ID)) DisposeBlock(data);
}

void EventBus::DeliverToEveryPlugin(const _EventParmsIn& record,
                                    uint32_t match) {
  int64_t clock = 0;
  for (const PLUGININFO& plugin : plugins_.MainThreadView()) {
    switch (ChooseDelivery(plugin.info, plugin.Write != nullptr, record.kinds,
                           record.source, match)) {
      case DeliveryCall::kConfigIoctl:
        if (plugin.IOCTL != nullptr) DeliverConfig(plugin, record);
        break;
      case DeliveryCall::kWrite:
        DeliverWrite(plugin.pluginId(), plugin.Write, plugin.fileName.c_str(),
                     plugin.counters, record, clock);
        break;
      case DeliveryCall::kNone:
        break;
    }
  }
}

void EventBus::DeliverConfig(const PLUGININFO& plugin,
                             const _EventParmsIn& record) {
  const uint32_t id = plugin.pluginId();
  _IoctlParmsIn in;
  _IoctlParmsOut out;
  FillIoctlBlocks(in, out, VZ_IOCTL_CONFIG, record.data, record.length);
  ownership_.HoldBlock(record.data, id);
  PluginCounters* const counters = plugin.counters;
  // Counted as held for the call: a release from inside the IOCTL takes it
  // away again, as any release of a hold does.
  if (counters != nullptr && record.data != nullptr) {
    counters->blocksKept.fetch_add(1, std::memory_order_relaxed);
  }
  bool threw = false;
  int32_t rc = WatchedCall(plugin.fileName.c_str(), "IOCTL", plugin.IOCTL, &in,
                           &out, counters, nullptr, threw);
  if (rc != 0 || out.error != 0) {
    logger_.Log(VZ_LEVEL_DEBUG, "plugin %s update config returned %d error %d",
                plugin.fileName.c_str(), rc, out.error);
  }
  if (threw || out.keep == 0) {
    std::size_t removed = 0;
    ownership_.ReleaseBlock(record.data, id, &removed);
    CountReleased(counters, removed);
  }
}

void EventBus::DeliverWrite(uint32_t pluginId, PluginEntryPoint write,
                            const char* fileName, PluginCounters* counters,
                            const _EventParmsIn& record, int64_t& clock) {
  _WriteParmsIn in;
  _WriteParmsOut out;
  FillWriteBlocks(in, out, record);
  // The core holds the block for the whole event: the subscriber's hold is
  // recorded only if it keeps the block.
  ownership_.BeginWrite(pluginId);
  bool threw = false;
  int32_t rc =
      WatchedCall(fileName, "Write", write, &in, &out, counters, &clock, threw);
  if (ownership_.EndWrite(record.data, pluginId, !threw && out.keep != 0) &&
      counters != nullptr) {
    counters->blocksKept.fetch_add(1, std::memory_order_relaxed);
  }
  if (rc != 0 || out.error != 0) {
    logger_.Log(VZ_LEVEL_DEBUG, "plugin %s write returned %d error %d",
                fileName, rc, out.error);
  }
}

}  // namespace vz

// The dispatch loop: delivers queued events one at a time, in queue order.
#include <chrono>
#include <vector>

#include "abi/call_blocks.h"
#include "abi/match.h"
#include "base/brief_lock.h"
#include "base/time_units.h"
#include "events/event_bus.h"
#include "log/log_message.h"

namespace {

// How long the loop watches for a post before it goes to sleep: a steady
// stream of posts then does not cost a sleep and a wake-up per record.
constexpr auto kWatchForPosts = std::chrono::microseconds(20);
// A batch vector that grew past this under a backlog gives its storage back.
constexpr std::size_t kMaxKeptRecords = 4096;

// Without the event-queue lock: returns once the queue may hold a record, a
// stop was requested, or kWatchForPosts has passed.
void WatchForPosts(const EventQueue& queue, const std::atomic<bool>& stop) {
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
// is empty (posts are refused by then). Only a post into an empty queue and
// the stop request wake it: nothing else changes what it waits for.
void EventBus::DispatchEvents() {
  mainThreadRole.AssertHeld();
  // Whatever was done to the list before this run, the index is built anew.
  indexValid_ = false;
  std::vector<_EventParmsIn> batch;
  batch.reserve(EventQueue::kInitialRecords);
  for (;;) {
    WatchForPosts(QueueWithoutLock(), stopRequested_);
    {
      MutexLock lock(&queueLock_, MutexLock::kBriefly);
      while (queue_.empty()) {
        if (stopRequested_.load()) return;
        queue_.MarkWaiting();
        queueCondition_.AssertBoundTo(queueLock_);
        queueCondition_.Wait();
      }
      queue_.TakeAll(batch);
    }
    for (const _EventParmsIn& record : batch) DeliverEvent(record);
    batch.clear();
    if (batch.capacity() > kMaxKeptRecords) {
      std::vector<_EventParmsIn>().swap(batch);
      batch.reserve(EventQueue::kInitialRecords);
    }
  }
}

// The monitor reports the call if it stalls.
int32_t EventBus::WatchedCall(const char* fileName, const char* entry,
                              PluginEntryPoint call, void* in, void* out) {
  mainThreadRole.AssertHeld();
  dispatchWatch_.Begin(fileName, entry, dispatchWatch_.NextStartTime());
  const int32_t rc = call(in, out);
  CallWatch::Call stalled;
  if (dispatchWatch_.End(stalled)) {
    CORE_LOG(VZ_LEVEL_WARNING, "plugin %s %s returned after %d seconds",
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
  if ((record.kinds & VZ_KIND_CONFIG) != 0 || !SubscriberIndexCurrent()) {
    DeliverToEveryPlugin(record, match);
  } else {
    subscribers_.ForEachSubscriber(
        record.kinds, match,
        [this, &record](const SubscriberIndex::Subscriber& subscriber) {
          mainThreadRole.AssertHeld();
          DeliverWrite(subscriber.pluginId, subscriber.write,
                       subscriber.fileName, record);
        });
  }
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
  const bool config = (record.kinds & VZ_KIND_CONFIG) != 0;
  for (const PLUGININFO& plugin : plugins_.MainThreadView()) {
    if (config && plugin.pluginId() != record.source) {
      if (plugin.IOCTL != nullptr) DeliverConfig(plugin, record);
    } else if (plugin.info.wantsEvents && plugin.Write != nullptr &&
               Subscribes(plugin.info, record.kinds, match)) {
      DeliverWrite(plugin.pluginId(), plugin.Write, plugin.fileName.c_str(),
                   record);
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
  int32_t rc =
      WatchedCall(plugin.fileName.c_str(), "IOCTL", plugin.IOCTL, &in, &out);
  if (rc != 0 || out.error != 0) {
    CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s update config returned %d error %d",
             plugin.fileName.c_str(), rc, out.error);
  }
  if (out.keep == 0) ownership_.ReleaseBlock(record.data, id);
}

void EventBus::DeliverWrite(uint32_t pluginId, PluginEntryPoint write,
                            const char* fileName, const _EventParmsIn& record) {
  _WriteParmsIn in;
  _WriteParmsOut out;
  FillWriteBlocks(in, out, record);
  // The core holds the block for the whole event: the subscriber's hold is
  // recorded only if it keeps the block.
  ownership_.BeginWrite(pluginId);
  int32_t rc = WatchedCall(fileName, "Write", write, &in, &out);
  ownership_.EndWrite(record.data, pluginId, out.keep != 0);
  if (rc != 0 || out.error != 0) {
    CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s write returned %d error %d", fileName,
             rc, out.error);
  }
}

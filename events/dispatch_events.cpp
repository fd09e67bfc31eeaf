// The dispatch loop: delivers queued events one at a time, in queue order.
#include <chrono>
#include <vector>

#include "core/vuzozor.h"
#include "base/brief_lock.h"
#include "abi/match.h"
#include "log/log_message.h"
#include "abi/call_blocks.h"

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
// is empty (posts are refused by then).
void vuzozor::DispatchEvents() {
  std::vector<_EventParmsIn> batch;
  batch.reserve(EventQueue::kInitialRecords);
  for (;;) {
    WatchForPosts(eventQueue, stopRequested);
    {
      std::unique_lock<std::mutex> lock = LockBriefly(eventQueueLock);
      while (eventQueue.empty()) {
        if (stopRequested.load()) return;
        eventQueue.MarkWaiting();
        eventQueueCondition.wait(lock);
      }
      eventQueue.TakeAll(batch);
    }
    for (const _EventParmsIn& record : batch) DeliverEvent(record);
    batch.clear();
    if (batch.capacity() > kMaxKeptRecords) {
      std::vector<_EventParmsIn>().swap(batch);
      batch.reserve(EventQueue::kInitialRecords);
    }
  }
}

// REQUIRES: main thread. The monitor reports the call if it stalls.
int32_t vuzozor::WatchedCall(const PLUGININFO& plugin, const char* entry,
                             PluginEntryPoint call, void* in, void* out) {
  dispatchWatch.Begin(plugin.fileName.c_str(), entry,
                      dispatchWatch.NextStartTime());
  const int32_t rc = call(in, out);
  CallWatch::Call stalled;
  if (dispatchWatch.End(stalled)) {
    CORE_LOG(VZ_LEVEL_WARNING, "plugin %s %s returned after %d seconds",
             stalled.plugin, stalled.entry,
             static_cast<int>((Now() - stalled.startedAt) / 1000000000));
  }
  return rc;
}

// REQUIRES: main thread (reads the plugin list without its lock).
void vuzozor::DeliverEvent(const _EventParmsIn& record) {
  void* const data = record.data;
  ownership.HoldBlock(data, VZ_CORE_MODULE_ID);
  const uint32_t match = DeliveryMatchValue(record.class_);
  const bool config = (record.kinds & VZ_KIND_CONFIG) != 0;

  for (const PLUGININFO& plugin : plugins.MainThreadView()) {
    const uint32_t id = plugin.pluginId();
    if (config && id != record.source) {
      if (plugin.IOCTL == nullptr) continue;
      _IoctlParmsIn in;
      _IoctlParmsOut out;
      FillIoctlBlocks(in, out, VZ_IOCTL_CONFIG, record.data, record.length);
      ownership.HoldBlock(data, id);
      int32_t rc = WatchedCall(plugin, "IOCTL", plugin.IOCTL, &in, &out);
      if (rc != 0 || out.error != 0) {
        CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s update config returned %d error %d",
                 plugin.fileName.c_str(), rc, out.error);
      }
      if (out.keep == 0) ownership.ReleaseBlock(data, id);
    } else if (plugin.info.wantsEvents && plugin.Write != nullptr &&
               Subscribes(plugin.info, record.kinds, match)) {
      _WriteParmsIn in;
      _WriteParmsOut out;
      FillWriteBlocks(in, out, record);
      ownership.HoldBlock(data, id);
      int32_t rc = WatchedCall(plugin, "Write", plugin.Write, &in, &out);
      if (rc != 0 || out.error != 0) {
        CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s write returned %d error %d",
                 plugin.fileName.c_str(), rc, out.error);
      }
      if (out.keep == 0) ownership.ReleaseBlock(data, id);
    }
  }

  // A fresh copy of the bus: never one that checking mode took before.
  if (ownership.ReleaseBlock(data, VZ_CORE_MODULE_ID)) DisposeBlock(data);
}

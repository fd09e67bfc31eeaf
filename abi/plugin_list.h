// The loaded plugins, in delivery order.
#ifndef VZ_ABI_PLUGIN_LIST_H_
#define VZ_ABI_PLUGIN_LIST_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "abi/plugin_counters.h"
#include "abi/plugin_info.h"
#include "abi/plugin_number.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_role.h"

namespace vz {

// Close order: by descending unsigned close key (the subscription word of
// kind 0x020); under a stable sort equal keys keep their list order.
inline bool ClosesBefore(const _LoadParmsOut& a, const _LoadParmsOut& b) {
  return a.subscriptionMasks[5] > b.subscriptionMasks[5];
}

// Only the main thread changes the list (loading, the close sort, unloading),
// under the exclusive lock; it reads it without the lock. Other threads (the
// supervisor channel, plugin threads making direct requests) read through
// ForEach, which holds the shared lock: the visitor only copies what it needs
// and never calls into a plugin or logs.
class PluginList {
 public:
  PluginList();

  // Main thread only.
  void Append(PLUGININFO&& plugin) REQUIRES(mainThreadRole) EXCLUDES(mutex_);
  void InsertAtHead(PLUGININFO&& plugin) REQUIRES(mainThreadRole)
      EXCLUDES(mutex_);
  // Descending unsigned close key; equal keys keep their order.
  void SortForClose() REQUIRES(mainThreadRole) EXCLUDES(mutex_);
  void Clear() REQUIRES(mainThreadRole) EXCLUDES(mutex_);
  // The only writer reads without the lock: nothing can change the list
  // under it. Not for other threads.
  std::vector<PLUGININFO>& MainThreadView() REQUIRES(mainThreadRole) {
    ReadByTheWriter();
    return records_;
  }
  const std::vector<PLUGININFO>& MainThreadView() const
      REQUIRES(mainThreadRole) {
    ReadByTheWriter();
    return records_;
  }
  bool empty() const REQUIRES(mainThreadRole) {
    ReadByTheWriter();
    return records_.empty();
  }
  // Main thread: how many times the list has changed (appended, inserted,
  // sorted, cleared). What is built from the list is stale when this moved.
  uint64_t MainThreadChanges() const REQUIRES(mainThreadRole) {
    ReadByTheWriter();
    return changes_;
  }

  // Any thread: calls `visit` with the first plugin, in list order, whose
  // plugin number is `number`, under the shared lock (the same rules as
  // ForEach's visitor); false when there is none. Constant time: the
  // supervisor channel looks up every packet's addressee this way.
  template <typename Visitor>
  bool VisitFirstWithNumber(uint32_t number, Visitor&& visit) const
      EXCLUDES(mutex_) {
    ReaderLock lock(&mutex_);
    if (number >= firstByNumber_.size() || firstByNumber_[number] < 0) {
      return false;
    }
    visit(records_[static_cast<std::size_t>(firstByNumber_[number])]);
    return true;
  }

  // Any thread, lock-free: the counters of the plugin with identifier
  // `pluginId` that joined the list at some time, or null. They live as long
  // as the list, also after Clear.
  PluginCounters* CountersOf(uint32_t pluginId) const {
    PluginCounters* counters = countersByNumber_[PluginNumberOf(pluginId)].load(
        std::memory_order_acquire);
    while (counters != nullptr && counters->pluginId != pluginId) {
      counters = counters->next.load(std::memory_order_acquire);
    }
    return counters;
  }

  // Any thread. Stops early when the visitor returns false.
  template <typename Visitor>
  void ForEach(Visitor&& visit) const EXCLUDES(mutex_) {
    ReaderLock lock(&mutex_);
    for (const PLUGININFO& plugin : records_) {
      if (!visit(plugin)) break;
    }
  }

 private:
  mutable SharedMutex mutex_;
  // Written under mutex_ (exclusive); read under it (shared) except by the
  // main thread.
  std::vector<PLUGININFO> records_ GUARDED_BY(mutex_);
  uint64_t changes_ GUARDED_BY(mutex_) = 0;  // the same
  // The same: by plugin number (12 bits), the position in records_ of the
  // first plugin with it, -1 for none; empty until the first plugin.
  std::vector<int32_t> firstByNumber_ GUARDED_BY(mutex_);

  // The main thread writes the list only under the exclusive lock, so it
  // may read it as if it held the shared one.
  void ReadByTheWriter() const REQUIRES(mainThreadRole)
      ASSERT_SHARED_CAPABILITY(mutex_) {}

  void IndexNumbers() REQUIRES(mutex_);
  // Gives `plugin` its counters, made now and kept in counters_.
  void AddCounters(PLUGININFO& plugin) REQUIRES(mutex_);

  // Every plugin's counters since the list was made; never shrinks.
  std::vector<std::unique_ptr<PluginCounters>> counters_ GUARDED_BY(mutex_);
  // By plugin number, the counters last added with it, each chained to the
  // one added before; written by the main thread under mutex_, read by any
  // thread without a lock.
  const std::unique_ptr<std::atomic<PluginCounters*>[]> countersByNumber_;
};

}  // namespace vz

#endif  // VZ_ABI_PLUGIN_LIST_H_

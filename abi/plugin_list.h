// The loaded plugins, in delivery order.
#ifndef VZ_ABI_PLUGIN_LIST_H_
#define VZ_ABI_PLUGIN_LIST_H_

#include <shared_mutex>
#include <vector>

#include "abi/plugin_info.h"

// Only the main thread changes the list (loading, the close sort, unloading),
// under the exclusive lock; it reads it without the lock. Other threads (the
// supervisor channel, plugin threads making direct requests) read through
// ForEach, which holds the shared lock: the visitor only copies what it needs
// and never calls into a plugin or logs.
class PluginList {
 public:
  // Main thread only.
  void Append(PLUGININFO&& plugin);
  void InsertAtHead(PLUGININFO&& plugin);
  // Descending unsigned close key; equal keys keep their order.
  void SortForClose();
  void Clear();
  std::vector<PLUGININFO>& MainThreadView() { return records_; }
  const std::vector<PLUGININFO>& MainThreadView() const { return records_; }
  bool empty() const { return records_.empty(); }

  // Any thread. Stops early when the visitor returns false.
  template <typename Visitor>
  void ForEach(Visitor&& visit) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const PLUGININFO& plugin : records_) {
      if (!visit(plugin)) break;
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<PLUGININFO> records_;  // written under mutex_ (exclusive)
};

#endif  // VZ_ABI_PLUGIN_LIST_H_

#include "abi/plugin_list.h"

#include <algorithm>

#include "abi/plugin_number.h"

namespace vz {

PluginList::PluginList()
    : countersByNumber_(new std::atomic<PluginCounters*>[kPluginNumbers]()) {}

void PluginList::AddCounters(PLUGININFO& plugin) {
  counters_.push_back(std::make_unique<PluginCounters>(plugin.pluginId()));
  PluginCounters* counters = counters_.back().get();
  std::atomic<PluginCounters*>& head =
      countersByNumber_[PluginNumberOf(plugin.pluginId())];
  counters->next.store(head.load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
  head.store(counters, std::memory_order_release);
  plugin.counters = counters;
}

void PluginList::Append(PLUGININFO&& plugin) {
  WriterLock lock(&mutex_);
  AddCounters(plugin);
  records_.push_back(std::move(plugin));
  if (firstByNumber_.empty()) firstByNumber_.assign(kPluginNumbers, -1);
  int32_t& first = firstByNumber_[PluginNumberOf(records_.back().pluginId())];
  if (first < 0) first = static_cast<int32_t>(records_.size() - 1);
  ++changes_;
}

void PluginList::InsertAtHead(PLUGININFO&& plugin) {
  WriterLock lock(&mutex_);
  AddCounters(plugin);
  records_.insert(records_.begin(), std::move(plugin));
  IndexNumbers();
  ++changes_;
}

void PluginList::IndexNumbers() {
  firstByNumber_.assign(kPluginNumbers, -1);
  // Runs from the back, so the earliest record with a number is written last and wins.
  for (std::size_t i = records_.size(); i-- > 0;) {
    firstByNumber_[PluginNumberOf(records_[i].pluginId())] =
        static_cast<int32_t>(i);
  }
}

void PluginList::SortForClose() {
  WriterLock lock(&mutex_);
  std::stable_sort(records_.begin(), records_.end(),
                   [](const PLUGININFO& a, const PLUGININFO& b) {
                     return ClosesBefore(a.info, b.info);
                   });
  IndexNumbers();
  ++changes_;
}

void PluginList::Clear() {
  WriterLock lock(&mutex_);
  records_.clear();
  firstByNumber_.clear();
  ++changes_;
}

}  // namespace vz

#include "events/subscriber_index.h"

#include <algorithm>
#include <iterator>
#include <new>

namespace vz {

bool SubscriberIndex::Rebuild(const std::vector<PLUGININFO>& plugins) {
  try {
    Fill(plugins);
    return true;
  } catch (const std::bad_alloc&) {
    // Fill may have stopped with positions listed for a subscriber never added; an empty list only
    // clears.
    Fill({});
    return false;
  }
}

void SubscriberIndex::Fill(const std::vector<PLUGININFO>& plugins) {
  subscribers_.clear();
  for (std::vector<uint32_t>& list : byKind_) list.clear();
  for (const PLUGININFO& plugin : plugins) {
    if (!plugin.info.wantsEvents || plugin.Write == nullptr) continue;
    Subscriber s{plugin.Write,
                 plugin.fileName.c_str(),
                 plugin.counters,
                 plugin.pluginId(),
                 {}};
    std::copy(std::begin(plugin.info.subscriptionMasks),
              std::end(plugin.info.subscriptionMasks), s.masks);
    const auto at = static_cast<uint32_t>(subscribers_.size());
    for (int i = 0; i < 9; ++i) {
      if (s.masks[i] != 0) byKind_[i].push_back(at);
    }
    subscribers_.push_back(s);
  }
}

}  // namespace vz

// Which plugins a queued event may reach: the dispatch loop's shortcut past
// the plugins that take no events at all, or none of a given kind.
#ifndef VZ_EVENTS_SUBSCRIBER_INDEX_H_
#define VZ_EVENTS_SUBSCRIBER_INDEX_H_

#include <cstdint>
#include <vector>

#include "abi/match.h"
#include "abi/plugin_info.h"

namespace vz {

// Not thread-safe: the dispatch loop's own, built from the plugin list on
// the main thread, which alone changes the list.
//
// Holds the plugins that want events and have a Write, in list order, each
// with a copy of what a delivery needs (one cache line a plugin, instead of
// three of its record), and for each of the nine kinds those whose word for
// it is not 0. A copy of the list's order, so the deliveries keep it; the
// matching is Subscribes itself. The file names point into the list:
// rebuild it whenever the list changes.
class SubscriberIndex {
 public:
  struct alignas(64) Subscriber {
    PluginEntryPoint write;
    const char* fileName;
    PluginCounters* counters;  // the list's; outlives the index
    uint32_t pluginId;
    uint32_t masks[9];
  };
  static_assert(sizeof(Subscriber) == 64, "one cache line a subscriber");

  // False, with the index empty, when it ran out of memory.
  bool Rebuild(const std::vector<PLUGININFO>& plugins);

  // Calls `deliver(subscriber)` for every plugin that subscribes to an event of
  // `kinds` whose match value is `match`, in list order. Configuration
  // events are not for this: their IOCTLs go to every other plugin.
  template <typename Deliver>
  void ForEachSubscriber(uint32_t kinds, uint32_t match,
                         Deliver&& deliver) const {
    // A class word of 0 matches every word, so only a kind narrows it then;
    // and with two kinds or more a plugin may match on either.
    const int kind = match == 0 ? -1 : SingleKind(kinds);
    if (kind >= 0) {
      for (const uint32_t at : byKind_[kind]) {
        const Subscriber& s = subscribers_[at];
        if ((s.masks[kind] & match) == match) deliver(s);
      }
      return;
    }
    for (const Subscriber& s : subscribers_) {
      if (Subscribes(s.masks, kinds, match)) deliver(s);
    }
  }

 private:
  void Fill(const std::vector<PLUGININFO>& plugins);

  // The index of the one subscription kind in `kinds`; -1 when it has none
  // or more than one.
  static int SingleKind(uint32_t kinds) {
    int found = -1;
    for (int i = 0; i < 9; ++i) {
      if ((kinds & kSubscriptionKinds[i]) == 0) continue;
      if (found >= 0) return -1;
      found = i;
    }
    return found;
  }

  std::vector<Subscriber> subscribers_;
  std::vector<uint32_t> byKind_[9];  // positions in subscribers_, ascending
};

}  // namespace vz

#endif  // VZ_EVENTS_SUBSCRIBER_INDEX_H_

// How an event's class word selects subscribers.
#ifndef VZ_ABI_MATCH_H_
#define VZ_ABI_MATCH_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>

// The nine kind bits, in the order of the subscription words.
constexpr uint32_t kSubscriptionKinds[9] = {VZ_KIND_1,   VZ_KIND_2, VZ_KIND_3,
                                            VZ_KIND_4,   VZ_KIND_5, VZ_KIND_6,
                                            VZ_KIND_LOG, VZ_KIND_8, VZ_KIND_9};

// Queued events: class bits 24..30 move up one place, bit 31 is dropped.
constexpr uint32_t DeliveryMatchValue(uint32_t eventClass) {
  return (eventClass & 0x00FFFFFFu) | ((eventClass << 1) & 0xFE000000u);
}

// Direct requests: class bits 24..31 move down one place.
constexpr uint32_t DirectMatchValue(uint32_t eventClass) {
  return (eventClass & 0x00FFFFFFu) | ((eventClass >> 1) & 0x7F800000u);
}

// True when, for some kind bit in `kinds`, that bit's subscription word holds
// every bit of `match`.
inline bool Subscribes(const uint32_t (&subscriptionMasks)[9], uint32_t kinds,
                       uint32_t match) {
  for (int i = 0; i < 9; ++i) {
    if ((kinds & kSubscriptionKinds[i]) != 0 &&
        (subscriptionMasks[i] & match) == match) {
      return true;
    }
  }
  return false;
}

inline bool Subscribes(const _LoadParmsOut& info, uint32_t kinds,
                       uint32_t match) {
  return Subscribes(info.subscriptionMasks, kinds, match);
}

#endif  // VZ_ABI_MATCH_H_

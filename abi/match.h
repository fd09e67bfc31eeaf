// How an event's class word selects subscribers.
#ifndef VZ_ABI_MATCH_H_
#define VZ_ABI_MATCH_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>

namespace vz {

// The nine kind bits, in the order of the subscription words.
constexpr uint32_t kSubscriptionKinds[VZ_KIND_COUNT] = {VZ_KIND_TABLE};

namespace match_checks {
constexpr bool KindsAreDistinctBitsOf(uint32_t all) {
  uint32_t seen = 0;
  for (uint32_t kind : kSubscriptionKinds) {
    if (kind == 0 || (kind & (kind - 1)) != 0 || (seen & kind) != 0) {
      return false;
    }
    seen |= kind;
  }
  return seen == all;
}
}  // namespace match_checks
static_assert(match_checks::KindsAreDistinctBitsOf(VZ_KIND_BITS),
              "VZ_KIND_TABLE must hold each bit of VZ_KIND_BITS once");
static_assert((VZ_KIND_BITS & (VZ_KIND_CONFIG | VZ_KINDS_RELEASE |
                               VZ_KINDS_SEND | VZ_KINDS_CANCEL)) == 0,
              "the kind bits and the operation values must not overlap");

// Queued events: class bits 24..30 move up one place, bit 31 is dropped.
constexpr uint32_t DeliveryMatchValue(uint32_t eventClass) {
  return (eventClass & 0x00FFFFFFu) | ((eventClass << 1) & 0xFE000000u);
}

// Direct requests: class bits 24..31 move down one place.
constexpr uint32_t DirectMatchValue(uint32_t eventClass) {
  return (eventClass & 0x00FFFFFFu) | ((eventClass >> 1) & 0x7F800000u);
}

// abi/match_checks.cpp holds these to the SDK's VZ_DELIVERY_MATCH and
// VZ_DIRECT_MATCH at compile time.

// True when, for some kind bit in `kinds`, that bit's subscription word holds
// every bit of `match`.
inline bool Subscribes(const uint32_t (&subscriptionMasks)[9], uint32_t kinds,
                       uint32_t match) {
  for (int i = 0; i < VZ_KIND_COUNT; ++i) {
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

// How a queued event reaches one plugin: a configuration document goes to
// every plugin but its sender through IOCTL code 2, whether or not it
// subscribes; anything else goes through Write to a plugin that wants events,
// has a Write and subscribes to one of the event's kinds with every bit of
// `match`. The caller checks that the plugin has the IOCTL it is told to call.
enum class DeliveryCall { kNone, kConfigIoctl, kWrite };

constexpr bool IsConfiguration(uint32_t kinds) {
  return (kinds & VZ_KIND_CONFIG) != 0;
}

inline DeliveryCall ChooseDelivery(const _LoadParmsOut& info, bool hasWrite,
                                   uint32_t kinds, uint32_t source,
                                   uint32_t match) {
  if (IsConfiguration(kinds) && info.pluginId != source) {
    return DeliveryCall::kConfigIoctl;
  }
  if (info.wantsEvents && hasWrite && Subscribes(info, kinds, match)) {
    return DeliveryCall::kWrite;
  }
  return DeliveryCall::kNone;
}

}  // namespace vz

#endif  // VZ_ABI_MATCH_H_

#include "abi/match.h"

#include <gtest/gtest.h>

using namespace vz;

namespace {

struct MatchCase {
  uint32_t eventClass;
  uint32_t delivery;  // bits 24..30 up one place, bit 31 dropped
  uint32_t direct;    // bits 24..31 down one place
};

// The moved bits are ORed onto the low 24 bits, which pass through unchanged. For 0x01800000,
// delivery gives 0x00800000 | 0x02000000 = 0x02800000, while direct moves bit 24 onto bit 23,
// which is already set, and gives 0x00800000.
TEST(MatchValue, MovesTheHighByteOfTheClass) {
  const MatchCase cases[] = {
      {0x00000000, 0x00000000, 0x00000000},
      {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF},
      {0x01000000, 0x02000000, 0x00800000},
      {0x00800000, 0x00800000, 0x00800000},
      {0x01800000, 0x02800000, 0x00800000},
      {0x40000000, 0x80000000, 0x20000000},
      {0x80000000, 0x00000000, 0x40000000},
      {0xFF000000, 0xFE000000, 0x7F800000},
      {0x01000002, 0x02000002, 0x00800002},
      {0xFFFFFFFF, 0xFEFFFFFF, 0x7FFFFFFF},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(DeliveryMatchValue(c.eventClass), c.delivery)
        << std::hex << c.eventClass;
    EXPECT_EQ(DirectMatchValue(c.eventClass), c.direct)
        << std::hex << c.eventClass;
  }
}

// A partial overlap is refused: 0x02000006 & 0x02000001 leaves 0x02000000, which is not the whole
// match value.
TEST(Subscribes, SomeKindBitsWordMustHoldEveryBitOfTheMatchValue) {
  _LoadParmsOut info{};
  info.subscriptionMasks[2] = 0x02000006;  // kind 0x004
  info.subscriptionMasks[8] = 0x00000001;  // kind 0x400
  struct Case {
    uint32_t kinds;
    uint32_t match;
    bool expected;
  };
  const Case cases[] = {
      {VZ_KIND_3, 0x02000002, true},
      {VZ_KIND_3, 0x00000006, true},
      {VZ_KIND_3, 0x02000001, false},  // one bit missing
      {VZ_KIND_9, 0x00000001, true},
      {VZ_KIND_9, 0x00000002, false},
      {VZ_KIND_3 | VZ_KIND_9, 0x00000001, true},  // through the ninth word
      {VZ_KIND_1, 0x00000000, true},              // 0 matches every word
      {VZ_KIND_1, 0x00000002, false},
      // No kind bit at all, or only the bits that are no subscription kind:
      {0, 0x00000000, false},
      {VZ_KIND_CONFIG | VZ_KINDS_RELEASE | 0x800, 0x00000000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Subscribes(info, c.kinds, c.match), c.expected)
        << std::hex << "kinds " << c.kinds << " match " << c.match;
  }
}

// One word is set at a time and tried with all nine kinds, so two swapped entries in
// kSubscriptionKinds would fail here.
TEST(Subscribes, EachKindBitSelectsTheWordOfItsPosition) {
  for (int i = 0; i < 9; ++i) {
    _LoadParmsOut info{};
    info.subscriptionMasks[i] = 0x10;
    for (int j = 0; j < 9; ++j) {
      EXPECT_EQ(Subscribes(info, kSubscriptionKinds[j], 0x10), i == j)
          << "word " << i << " kind " << std::hex << kSubscriptionKinds[j];
    }
  }
}

TEST(ChooseDelivery, ConfigurationGoesToIoctlOtherwiseWriteBySubscription) {
  constexpr uint32_t kSelf = 0x00100000;
  constexpr uint32_t kOther = 0x00200000;
  constexpr uint32_t kMatch = 0x02000010;  // VZ_CLASS_DOCUMENT's
  struct Case {
    const char* what;
    uint32_t kinds;
    uint32_t source;
    bool wantsEvents;
    bool hasWrite;
    uint32_t word;  // the plugin's subscription word of kind 0x004
    DeliveryCall call;
  };
  const Case cases[] = {
      {"configuration, no subscription", VZ_KIND_CONFIG, kOther, false, false,
       0, DeliveryCall::kConfigIoctl},
      {"configuration with a status bit", VZ_KIND_CONFIG | VZ_KIND_STATUS,
       kOther, true, true, kMatch, DeliveryCall::kConfigIoctl},
      {"own configuration, subscribed", VZ_KIND_CONFIG | VZ_KIND_STATUS, kSelf,
       true, true, kMatch, DeliveryCall::kWrite},
      {"own configuration, no kind bit", VZ_KIND_CONFIG, kSelf, true, true,
       0xFEFFFFFF, DeliveryCall::kNone},
      {"subscribed", VZ_KIND_STATUS, kOther, true, true, kMatch,
       DeliveryCall::kWrite},
      {"wantsEvents 0", VZ_KIND_STATUS, kOther, false, true, kMatch,
       DeliveryCall::kNone},
      {"no Write", VZ_KIND_STATUS, kOther, true, false, kMatch,
       DeliveryCall::kNone},
      {"a bit of the match missing", VZ_KIND_STATUS, kOther, true, true,
       0x02000000, DeliveryCall::kNone},
      {"its own event, subscribed", VZ_KIND_STATUS, kSelf, true, true, kMatch,
       DeliveryCall::kWrite},
  };
  for (const Case& c : cases) {
    _LoadParmsOut info{};
    info.pluginId = kSelf;
    info.wantsEvents = c.wantsEvents;
    info.subscriptionMasks[2] = c.word;
    EXPECT_EQ(ChooseDelivery(info, c.hasWrite, c.kinds, c.source, kMatch),
              c.call)
        << c.what;
  }
}

}  // namespace

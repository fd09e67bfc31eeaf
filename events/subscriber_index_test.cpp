// The index against the rule it stands for: on random plugin lists and
// events, the plugins it yields, in order, are those the walk over the whole
// list picks with Subscribes.
#include "events/subscriber_index.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vz;

namespace {

int32_t NoWrite(void*, void*) { return 0; }

// The subscription words and class words the draws pick from: 0, all bits,
// single bits on both sides of the shift the match values make, mixtures.
constexpr uint32_t kWords[] = {0,          ~0u,        0x1,        0x10,
                               0x11,       0x01000000, 0x02000000, 0x80000000,
                               0xFF000000, 0x00FFFFFF, 0x81000010};

std::vector<uint32_t> Walk(const std::vector<PLUGININFO>& plugins,
                           uint32_t kinds, uint32_t match) {
  std::vector<uint32_t> ids;
  for (const PLUGININFO& plugin : plugins) {
    if (plugin.info.wantsEvents && plugin.Write != nullptr &&
        Subscribes(plugin.info, kinds, match)) {
      ids.push_back(plugin.pluginId());
    }
  }
  return ids;
}

std::vector<uint32_t> Indexed(const SubscriberIndex& index, uint32_t kinds,
                              uint32_t match) {
  std::vector<uint32_t> ids;
  index.ForEachSubscriber(
      kinds, match, [&ids](const SubscriberIndex::Subscriber& subscriber) {
        ids.push_back(subscriber.pluginId);
      });
  return ids;
}

TEST(SubscriberIndexTest, YieldsWhatTheWholeWalkPicksInListOrder) {
  std::mt19937 random(16);
  auto word = [&random] { return kWords[random() % std::size(kWords)]; };
  for (int list = 0; list < 200; ++list) {
    std::vector<PLUGININFO> plugins(random() % 40);
    for (size_t i = 0; i < plugins.size(); ++i) {
      PLUGININFO& plugin = plugins[i];
      plugin.info.pluginId = static_cast<uint32_t>(i + 1) << 16;
      plugin.info.wantsEvents = random() % 4 != 0;
      plugin.Write = random() % 8 != 0 ? NoWrite : nullptr;
      for (uint32_t& mask : plugin.info.subscriptionMasks) {
        mask = random() % 3 == 0 ? word() : 0;
      }
    }
    SubscriberIndex index;
    ASSERT_TRUE(index.Rebuild(plugins));
    for (int event = 0; event < 100; ++event) {
      // One kind most of the time; sometimes none, several, or other bits.
      uint32_t kinds = kSubscriptionKinds[random() % 9];
      if (random() % 4 == 0) kinds |= kSubscriptionKinds[random() % 9];
      if (random() % 8 == 0) kinds = random() & 0x7FF;
      const uint32_t match = DeliveryMatchValue(word());
      ASSERT_EQ(Indexed(index, kinds, match), Walk(plugins, kinds, match))
          << "list " << list << " kinds 0x" << std::hex << kinds << " match 0x"
          << match;
    }
  }
}

TEST(SubscriberIndexTest, ARebuildForgetsThePluginsOfTheListBefore) {
  std::vector<PLUGININFO> plugins(3);
  for (size_t i = 0; i < plugins.size(); ++i) {
    plugins[i].info.pluginId = static_cast<uint32_t>(i + 1) << 16;
    plugins[i].info.wantsEvents = 1;
    plugins[i].Write = NoWrite;
  }
  SubscriberIndex index;
  ASSERT_TRUE(index.Rebuild(plugins));
  EXPECT_EQ(Indexed(index, VZ_KIND_2, 0).size(), 3u);
  plugins.erase(plugins.begin() + 1);
  plugins[0].info.subscriptionMasks[1] = 0x10;
  ASSERT_TRUE(index.Rebuild(plugins));
  EXPECT_EQ(Indexed(index, VZ_KIND_2, 0x10), (std::vector<uint32_t>{0x10000}));
  EXPECT_EQ(Indexed(index, VZ_KIND_2, 0),
            (std::vector<uint32_t>{0x10000, 0x30000}));
  ASSERT_TRUE(index.Rebuild({}));
  EXPECT_TRUE(Indexed(index, VZ_KIND_2, 0).empty());
}

}  // namespace

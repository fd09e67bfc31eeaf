#include "events/ownership_registry.h"

#include <gtest/gtest.h>

namespace {

using Entries = std::vector<std::pair<const void*, uint32_t>>;

// Two distinct addresses, in address order.
struct Blocks {
  char bytes[2] = {};
  const void* low() const { return &bytes[0]; }
  const void* high() const { return &bytes[1]; }
};

TEST(OwnershipRegistry, ReleaseTellsWhetherNobodyHoldsTheBlockAnyMore) {
  Blocks b;
  OwnershipRegistry registry;
  EXPECT_TRUE(registry.ReleaseBlock(b.low(), 1)) << "never seen";
  EXPECT_TRUE(registry.ReleaseBlock(nullptr, 1)) << "null block";

  registry.HoldBlock(b.low(), 1);
  registry.HoldBlock(b.low(), 2);
  EXPECT_FALSE(registry.ReleaseBlock(b.low(), 3)) << "held by others";
  EXPECT_FALSE(registry.ReleaseBlock(b.low(), 2)) << "1 still holds it";
  EXPECT_FALSE(registry.ReleaseBlock(b.low(), 2)) << "2 held it only once";
  EXPECT_TRUE(registry.ReleaseBlock(b.low(), 1)) << "the last holder";
  EXPECT_TRUE(registry.TakeAll().empty());
}

TEST(OwnershipRegistry, OneReleaseDropsEveryHoldOfThatOwner) {
  Blocks b;
  OwnershipRegistry registry;
  registry.HoldBlock(b.low(), 1);
  registry.HoldBlock(b.low(), 1);
  registry.HoldBlock(b.high(), 1);
  EXPECT_TRUE(registry.ReleaseBlock(b.low(), 1));
  EXPECT_EQ(registry.TakeAll(), (Entries{{b.high(), 1}}));
}

TEST(OwnershipRegistry, ANullBlockIsNeverHeld) {
  OwnershipRegistry registry;
  registry.HoldBlock(nullptr, 1);
  EXPECT_TRUE(registry.TakeAll().empty());
}

TEST(OwnershipRegistry, TakeAllListsByAddressThenInRecordingOrder) {
  Blocks b;
  OwnershipRegistry registry;
  registry.HoldBlock(b.high(), 7);
  registry.HoldBlock(b.low(), 5);
  registry.HoldBlock(b.high(), 3);
  registry.HoldBlock(b.low(), 9);
  registry.HoldBlock(b.high(), 7);
  EXPECT_EQ(registry.TakeAll(), (Entries{{b.low(), 5},
                                         {b.low(), 9},
                                         {b.high(), 7},
                                         {b.high(), 3},
                                         {b.high(), 7}}));
  EXPECT_TRUE(registry.TakeAll().empty()) << "TakeAll drops the entries";
}

}  // namespace

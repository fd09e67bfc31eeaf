#include "events/block_holders.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace vz;

namespace {

using Holds = std::vector<std::pair<const void*, uint32_t>>;

// The registry's rules, written the plain way: an ordered multimap, equal
// keys kept in insertion order.
class Model {
 public:
  void Add(const void* block, uint32_t owner) { holds_.emplace(block, owner); }
  bool RemoveOwner(const void* block, uint32_t owner) {
    auto [first, last] = holds_.equal_range(block);
    bool left = false;
    for (auto it = first; it != last;) {
      if (it->second == owner) {
        it = holds_.erase(it);
      } else {
        left = true;
        ++it;
      }
    }
    return !left;
  }
  Holds TakeAll() {
    Holds all(holds_.begin(), holds_.end());
    holds_.clear();
    return all;
  }

 private:
  std::multimap<const void*, uint32_t> holds_;
};

// Many blocks and few owners, so that probe runs collide, wrap around the
// table's end, grow it and shrink again, and blocks get several holders.
TEST(BlockHolders, AgreesWithAnOrderedMultimapOnRandomTraffic) {
  static char arena[1 << 20];
  std::mt19937 random(7);
  for (int round = 0; round < 30; ++round) {
    BlockHolders table;
    Model model;
    // At most half of 64 or 128 slots in use, or a table grown many times;
    // addresses at random, as malloc's would hash.
    const int count = round % 3 == 0 ? 32 : round % 3 == 1 ? 64 : 1000;
    std::vector<const void*> blocks;
    for (int i = 0; i < count; ++i)
      blocks.push_back(&arena[random() % sizeof arena]);
    for (int step = 0; step < 20000; ++step) {
      const void* block = blocks[random() % count];
      const uint32_t owner = random() % 4;
      if (random() % 2) {
        table.Add(block, owner);
        model.Add(block, owner);
      } else {
        ASSERT_EQ(table.RemoveOwner(block, owner),
                  model.RemoveOwner(block, owner))
            << "round " << round << " step " << step;
      }
    }
    ASSERT_EQ(table.TakeAll(), model.TakeAll()) << "round " << round;
    EXPECT_EQ(table.blocks(), 0u);
  }
}

TEST(BlockHolders, TheLastReleaseOfABlockFreesItsSlotForReuse) {
  char bytes[2];
  BlockHolders table;
  EXPECT_TRUE(table.RemoveOwner(&bytes[0], 1)) << "never held";
  table.Add(&bytes[0], 1);
  table.Add(&bytes[0], 2);
  table.Add(&bytes[0], 1);
  EXPECT_FALSE(table.RemoveOwner(&bytes[0], 1));
  EXPECT_EQ(table.blocks(), 1u);
  EXPECT_TRUE(table.RemoveOwner(&bytes[0], 2));
  EXPECT_EQ(table.blocks(), 0u);
  table.Add(&bytes[1], 3);
  EXPECT_EQ(table.TakeAll(), (Holds{{&bytes[1], 3}}));
}

}  // namespace

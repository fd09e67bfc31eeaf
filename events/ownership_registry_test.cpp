#include "events/ownership_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vz;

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

// The dispatch loop's calls around one event delivered to subscribers 1, 2
// and 3, core 100; `during` runs inside the Write of `who` and says whether
// that subscriber keeps the block.
constexpr uint32_t kCore = 100;

template <typename During>
bool Deliver(OwnershipRegistry& registry, const void* block, During&& during) {
  registry.BeginEvent(block, kCore);
  for (uint32_t who : {1u, 2u, 3u}) {
    registry.BeginWrite(who);
    const bool keep = during(who);
    registry.EndWrite(block, who, keep);
  }
  return registry.EndEvent(block, kCore);
}

TEST(OwnershipRegistry, ADeliveryRecordsOnlyTheHoldsThatAreKept) {
  Blocks b;
  {
    OwnershipRegistry registry;
    EXPECT_TRUE(Deliver(registry, b.low(), [](uint32_t) { return false; }))
        << "nobody kept it: the loop frees it";
    EXPECT_TRUE(registry.TakeAll().empty());
  }
  {
    OwnershipRegistry registry;
    EXPECT_FALSE(
        Deliver(registry, b.low(), [](uint32_t who) { return who == 2; }));
    EXPECT_EQ(registry.TakeAll(), (Entries{{b.low(), 2}}));
  }
  {
    // Released inside its own Write, then kept anyway: the release counts,
    // as when the hold was recorded before the call.
    OwnershipRegistry registry;
    EXPECT_TRUE(Deliver(registry, b.low(), [&](uint32_t who) {
      if (who != 2) return false;
      EXPECT_FALSE(registry.ReleaseBlock(b.low(), 2)) << "the core holds it";
      return true;
    }));
    EXPECT_TRUE(registry.TakeAll().empty());
  }
  {
    // During a Write, releases of other blocks and by other owners are
    // ordinary releases, and touch nobody's delivery.
    OwnershipRegistry registry;
    registry.HoldBlock(b.high(), 2);
    EXPECT_FALSE(Deliver(registry, b.low(), [&](uint32_t who) {
      if (who == 2) {
        EXPECT_TRUE(registry.ReleaseBlock(b.high(), 2));
      }
      if (who == 3) {
        EXPECT_FALSE(registry.ReleaseBlock(b.low(), 1));
      }
      return who != 1;
    }));
    EXPECT_EQ(registry.TakeAll(), (Entries{{b.low(), 2}, {b.low(), 3}}));
  }
  {
    OwnershipRegistry registry;
    EXPECT_TRUE(Deliver(registry, nullptr, [](uint32_t) { return true; }))
        << "a null block is never held";
    EXPECT_TRUE(registry.TakeAll().empty());
  }
}

// A subscriber keeps each block, hands it to its own thread from inside
// Write, and that thread gives it back at once: the release may come before
// or after the loop records the kept hold, and every block must be freed
// exactly once, by whichever side drops the last hold.
TEST(OwnershipRegistry, AKeptBlockReleasedByAnotherThreadIsFreedOnce) {
  constexpr int kEvents = 20000;
  std::vector<char> blocks(kEvents);
  OwnershipRegistry registry;
  std::atomic<const void*> handed{nullptr};
  std::atomic<int> freedByWorker{0};
  std::thread worker([&] {
    for (int n = 0; n < kEvents; ++n) {
      const void* block;
      while ((block = handed.exchange(nullptr, std::memory_order_acquire)) ==
             nullptr) {
        std::this_thread::yield();
      }
      if (registry.ReleaseBlock(block, 2)) freedByWorker.fetch_add(1);
    }
  });
  int freedByLoop = 0;
  for (int n = 0; n < kEvents; ++n) {
    const void* block = &blocks[n];
    if (Deliver(registry, block, [&](uint32_t who) {
          if (who != 2) return false;
          handed.store(block, std::memory_order_release);
          return true;
        })) {
      ++freedByLoop;
    }
    while (handed.load(std::memory_order_acquire) != nullptr) {
      std::this_thread::yield();
    }
  }
  worker.join();
  EXPECT_EQ(freedByLoop + freedByWorker.load(), kEvents);
  EXPECT_TRUE(registry.TakeAll().empty());
}

}  // namespace

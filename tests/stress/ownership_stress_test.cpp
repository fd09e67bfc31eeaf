// Block ownership: the dispatch loop delivers blocks from a small pool to
// three subscribers that keep some of them and release them on threads of
// their own, some while their Write still runs; the freed blocks go back to
// the pool and are posted again at once, so addresses come back while late
// releases of their last use may still be on their way. Every block must be
// freed exactly once, by whoever dropped its last hold.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "events/ownership_registry.h"
#include "tests/stress/stress.h"

using namespace vz;

namespace {

constexpr uint32_t kCore = VZ_CORE_MODULE_ID;
constexpr int kKeepers = 3;
constexpr int kBlocks = 32;
constexpr int kEvents = 60000;

uint32_t OwnerOf(int keeper) {
  return 0x00100000u + (static_cast<uint32_t>(keeper) << 20);
}

// Blocks handed from the dispatch loop to one keeper's thread.
class Handoff {
 public:
  void Push(const void* block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocks_.push_back(block);
    }
    ready_.notify_one();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  // Null once closed and empty.
  const void* Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !blocks_.empty(); });
    if (blocks_.empty()) return nullptr;
    const void* block = blocks_.front();
    blocks_.pop_front();
    return block;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<const void*> blocks_;
  bool closed_ = false;
};

class Pool {
 public:
  Pool() {
    for (int i = 0; i < kBlocks; ++i) free_.push_back(i);
  }
  // The dispatch loop: a block nobody holds.
  int Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!available_.wait_for(lock, stress::kLostAfter,
                             [this] { return !free_.empty(); })) {
      return -1;
    }
    const int index = free_.back();
    free_.pop_back();
    if (inUse_[index]) ++doubleUse_;
    inUse_[index] = true;
    return index;
  }
  // Whoever dropped the last hold.
  void Free(const void* block) {
    const int index = static_cast<int>(static_cast<const char*>(block) - data_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!inUse_[index]) {
        ++doubleFree_;
        return;
      }
      inUse_[index] = false;
      free_.push_back(index);
    }
    available_.notify_one();
  }
  const void* Block(int index) const { return data_ + index; }
  std::size_t FreeCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
  }
  int doubleFree() {
    std::lock_guard<std::mutex> lock(mutex_);
    return doubleFree_;
  }
  int doubleUse() {
    std::lock_guard<std::mutex> lock(mutex_);
    return doubleUse_;
  }

 private:
  char data_[kBlocks] = {};
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<int> free_;
  bool inUse_[kBlocks] = {};
  int doubleFree_ = 0;
  int doubleUse_ = 0;
};

TEST(OwnershipStress, EveryBlockIsFreedOnceByItsLastHolder) {
  OwnershipRegistry registry;
  Pool pool;
  Handoff handoffs[kKeepers];

  std::vector<std::thread> keepers;
  for (int k = 0; k < kKeepers; ++k) {
    keepers.emplace_back([&, k] {
      stress::Random random(100 + k);
      while (const void* block = handoffs[k].Pop()) {
        // Now and then a second hold of the same owner: one release drops
        // both.
        if (random.OneIn(16)) registry.HoldBlock(block, OwnerOf(k));
        if (random.OneIn(4)) std::this_thread::yield();
        if (registry.ReleaseBlock(block, OwnerOf(k))) pool.Free(block);
      }
    });
  }

  stress::Random random(7);
  bool starved = false;
  for (int event = 0; event < kEvents; ++event) {
    const int index = pool.Take();
    if (index < 0) {
      starved = true;  // a block was never freed
      break;
    }
    const void* block = pool.Block(index);
    registry.BeginEvent(block, kCore);
    for (int k = 0; k < kKeepers; ++k) {
      const uint32_t choice = random.Next() % 4;
      const bool keep = choice != 0;
      // choice 1: the keeper gets the block inside its Write, and may
      // release it before the Write returns.
      registry.BeginWrite(OwnerOf(k));
      if (choice == 1) handoffs[k].Push(block);
      registry.EndWrite(block, OwnerOf(k), keep);
      if (choice >= 2) handoffs[k].Push(block);
    }
    if (registry.EndEvent(block, kCore)) pool.Free(block);
  }
  for (auto& handoff : handoffs) handoff.Close();
  for (auto& keeper : keepers) keeper.join();

  EXPECT_FALSE(starved) << "the pool ran dry: a block was never freed";
  EXPECT_EQ(pool.doubleFree(), 0) << "a block was freed twice";
  EXPECT_EQ(pool.doubleUse(), 0);
  EXPECT_EQ(pool.FreeCount(), std::size_t{kBlocks});
  EXPECT_TRUE(registry.TakeAll().empty()) << "holds left behind";
}

}  // namespace

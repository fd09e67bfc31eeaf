// Carriers' reader slots: carrier threads post stream blocks as fast as the
// slot lets them, one thread plays the dispatch loop and frees them, another
// cancels the carriers' streams. A carrier never has two blocks in flight, a
// claim made after its stream's cancel has returned fails, a claim fails only
// for a cancel or the shut-down, and the shut-down's refusal frees carriers
// that wait for their slot.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "events/stream_registry.h"
#include "tests/stress/stress.h"

using namespace vz;

namespace {

constexpr int kCarriers = 4;
constexpr int kPosts = 20000;  // per carrier, before the shut-down

uint32_t Stream(int carrier, uint32_t generation) {
  return (static_cast<uint32_t>(carrier + 1) << 24) | generation;
}

struct Carrier {
  // Two addresses taken in turn: with one block in flight, the next one
  // never shares its address.
  char blocks[2] = {};
  std::atomic<int> inFlight{0};
  std::atomic<uint32_t> stream{0};      // the stream it posts on now
  std::atomic<uint32_t> cancelling{0};  // stored before Cancel
  std::atomic<uint32_t> cancelled{0};   // stored after Cancel returned
  std::atomic<uint64_t> posted{0};
};

TEST(CarrierSlotStress, OneBlockInFlightPerCarrierThroughCancelsAndShutDown) {
  StreamRegistry registry;
  Carrier carriers[kCarriers];
  std::mutex queueMutex;
  std::condition_variable queued;
  std::deque<std::pair<int, const void*>> queue;  // what the loop delivers
  std::atomic<bool> loopStops{false};
  std::atomic<bool> shuttingDown{false};
  std::atomic<int> twoInFlight{0}, claimAfterCancel{0}, strayFailure{0};
  std::atomic<int> postingDone{0};

  std::vector<std::thread> threads;
  for (int c = 0; c < kCarriers; ++c) {
    threads.emplace_back([&, c] {
      Carrier& me = carriers[c];
      registry.RegisterCarrier(true);
      uint32_t generation = 1;
      me.stream.store(Stream(c, generation));
      for (uint64_t n = 0;; ++n) {
        if (n == kPosts) postingDone.fetch_add(1);
        const uint32_t stream = Stream(c, generation);
        const bool wasCancelled = me.cancelled.load() == stream;
        const void* block = &me.blocks[n % 2];
        if (registry.ClaimReaderSlot(stream, block)) {
          if (wasCancelled) claimAfterCancel.fetch_add(1);
          if (me.inFlight.fetch_add(1) != 0) twoInFlight.fetch_add(1);
          me.posted.fetch_add(1);
          {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.emplace_back(c, block);
          }
          queued.notify_one();
          continue;
        }
        if (shuttingDown.load()) break;
        // Only a cancel of this very stream refuses it before the shut-down.
        if (me.cancelling.load() != stream) strayFailure.fetch_add(1);
        me.stream.store(Stream(c, ++generation));
      }
      registry.RegisterCarrier(false);
    });
  }
  // The dispatch loop: frees each block once delivered.
  threads.emplace_back([&] {
    stress::Random random(1);
    for (;;) {
      std::unique_lock<std::mutex> lock(queueMutex);
      queued.wait(lock, [&] { return loopStops.load() || !queue.empty(); });
      if (loopStops.load()) return;
      const auto [c, block] = queue.front();
      queue.pop_front();
      lock.unlock();
      if (random.OneIn(8)) std::this_thread::yield();  // carriers queue up
      carriers[c].inFlight.fetch_sub(1);
      registry.ClearReaderSlot(block);
    }
  });
  // Cancels the stream some carrier posts on.
  std::atomic<bool> cancellerStops{false};
  threads.emplace_back([&] {
    stress::Random random(2);
    while (!cancellerStops.load()) {
      Carrier& target = carriers[random.Next() % kCarriers];
      const uint32_t stream = target.stream.load();
      if (stream == 0 || target.cancelling.load() == stream) {
        std::this_thread::yield();
        continue;
      }
      target.cancelling.store(stream);
      registry.Cancel(stream);
      target.cancelled.store(stream);
      for (int i = 0; i < 50; ++i) std::this_thread::yield();
    }
  });

  const bool posted =
      stress::WaitFor([&] { return postingDone.load() == kCarriers; });
  cancellerStops.store(true);
  // The loop stops freeing: every carrier ends up waiting for its slot, and
  // only the shut-down's refusal lets it go.
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    loopStops.store(true);
  }
  queued.notify_all();
  shuttingDown.store(true);
  registry.RefuseClaims();
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(posted) << "a carrier stopped making progress";
  EXPECT_EQ(twoInFlight.load(), 0) << "a carrier had two blocks in flight";
  EXPECT_EQ(claimAfterCancel.load(), 0)
      << "a claim on a cancelled stream succeeded";
  EXPECT_EQ(strayFailure.load(), 0) << "a claim failed with no cancel";
  for (const Carrier& carrier : carriers) {
    EXPECT_GT(carrier.posted.load(), 0u);
  }
}

}  // namespace

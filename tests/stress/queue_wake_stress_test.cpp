// The queue's wake protocol, on the real bus: producers post in short bursts
// and wait for their events, so the dispatch loop keeps going through its
// watch for posts and into its sleep on the event-queue condition. A post
// whose wake-up were lost would leave its producer waiting for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "abi/plugin_list.h"
#include "events/event_bus.h"
#include "log/logger.h"
#include "log/recording_log_sink.h"
#include "tests/stress/stress.h"

using namespace vz;

namespace {

constexpr int kProducers = 4;
constexpr int kRounds = 5000;  // per producer; one to four posts each
constexpr uint32_t kSubscriber = 0x00100000;

uint32_t SourceOf(int producer) {
  return 0x00200000u + (static_cast<uint32_t>(producer) << 20);
}

// Written by the dispatch loop (the subscriber's Write), read by producers.
std::atomic<uint64_t> delivered[kProducers];
// The dispatch loop's own: the next sequence number due from each producer.
uint64_t expectedNext[kProducers];
std::atomic<uint64_t> outOfOrder{0};

int32_t CountingWrite(void* in, void*) {
  const auto* write = static_cast<const _WriteParmsIn*>(in);
  const int producer = static_cast<int>((write->source - 0x00200000u) >> 20);
  if (producer < 0 || producer >= kProducers ||
      write->length != sizeof(uint64_t)) {
    outOfOrder.fetch_add(1);
    return 0;
  }
  uint64_t sequence;
  std::memcpy(&sequence, write->data, sizeof sequence);
  if (sequence != expectedNext[producer]) outOfOrder.fetch_add(1);
  expectedNext[producer] = sequence + 1;
  delivered[producer].fetch_add(1, std::memory_order_release);
  return 0;
}

int32_t Post(uint32_t source, uint64_t sequence) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.source = source;
  event.kinds = VZ_KIND_2;
  event.data = &sequence;
  event.length = sizeof sequence;
  _EventParmsOut out{sizeof out, 1, 12345};
  if (CorePluginEventEntry(&event, &out) != 0) return -1;
  return out.result;
}

TEST(QueueWakeStress, EveryPostWakesTheSleepingLoopAndIsDeliveredInOrder) {
  for (int p = 0; p < kProducers; ++p) {
    delivered[p].store(0);
    expectedNext[p] = 0;
  }
  outOfOrder.store(0);

  RecordingLogSink sink;
  Logger logger{sink};
  PluginList plugins;
  PLUGININFO subscriber;
  subscriber.fileName = "subscriber.so";
  subscriber.info.pluginId = kSubscriber;
  subscriber.info.wantsEvents = 1;
  subscriber.info.subscriptionMasks[1] = ~0u;  // every VZ_KIND_2 event
  subscriber.Write = CountingWrite;
  {
    ScopedThreadRole main(mainThreadRole);  // the list's one writer
    plugins.Append(std::move(subscriber));
  }
  EventBus bus(logger, plugins, [](uint32_t, void* block, uint32_t) {
    std::free(block);
    return false;
  });

  std::atomic<int> lost{-1};  // the producer that waited in vain, if any
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      stress::Random random(p);
      uint64_t posted = 0;
      for (int round = 0; round < kRounds; ++round) {
        const int burst = 1 + static_cast<int>(random.Next() % 4);
        for (int i = 0; i < burst; ++i) {
          if (Post(SourceOf(p), posted) != VZ_RESULT_DONE) {
            refused.fetch_add(1);
            return;
          }
          ++posted;
        }
        // Waiting for the burst lets the loop run dry: the next post then
        // meets it watching, on its way to sleep, or asleep.
        if (!stress::WaitFor([&] {
              return delivered[p].load(std::memory_order_acquire) == posted;
            })) {
          lost.store(p);
          return;
        }
        // Pauses longer than the loop's watch for posts send it to sleep.
        if (random.OneIn(2)) {
          std::this_thread::sleep_for(
              std::chrono::microseconds(random.Next() % 100));
        }
      }
    });
  }
  std::thread stopper([&] {
    for (auto& producer : producers) producer.join();
    bus.RequestStop();
  });
  {
    ScopedThreadRole main(mainThreadRole);
    bus.DispatchEvents();
  }
  stopper.join();

  EXPECT_EQ(lost.load(), -1) << "a producer's posts were never delivered: "
                                "the dispatch loop slept through them";
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0u);
  uint64_t total = 0;
  for (int p = 0; p < kProducers; ++p) total += delivered[p].load();
  EXPECT_GE(total, uint64_t{kProducers} * kRounds);
}

}  // namespace

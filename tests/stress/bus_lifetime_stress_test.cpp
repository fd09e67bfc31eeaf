// The plugin-event entry and the logger against the bus's lifetime: plugin
// threads call the entry, and a thread logs core lines, without pause while
// buses are built and destroyed one after another. A call either reaches a
// live bus or finds none and is refused, a line is forwarded to a live bus
// or to none; the destructor waits for the calls and forwards that may have
// seen it before it frees anything. Under ThreadSanitizer or AddressSanitizer,
// a call that touched a bus being destroyed is reported.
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

using namespace vz;

namespace {

// Counts the lines instead of keeping them: the logging thread writes many.
class CountingSink : public LogSink {
 public:
  void Write(uint32_t, int32_t, const char*) override {
    lines.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> lines{0};
};

constexpr int kPosters = 3;
constexpr int kBuses = 60;

TEST(BusLifetimeStress, EntryCallsNeverReachABusBeingDestroyed) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reached{0}, noBus{0}, unexpected{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      const uint64_t payload = 0x5a5a5a5a00000000u + static_cast<uint64_t>(p);
      while (!done.load(std::memory_order_relaxed)) {
        _EventParmsIn event;
        std::memset(&event, 0, sizeof event);
        event.size = sizeof event;
        event.version = 1;
        event.source = 0x00100000u + (static_cast<uint32_t>(p) << 20);
        event.kinds = VZ_KIND_2;
        event.data = const_cast<uint64_t*>(&payload);
        event.length = sizeof payload;
        _EventParmsOut out{sizeof out, 1, 12345};
        const int32_t rc = CorePluginEventEntry(&event, &out);
        if (rc == 0 && out.result == VZ_RESULT_DONE) {
          reached.fetch_add(1, std::memory_order_relaxed);
        } else if (rc == -1 && out.result == VZ_RESULT_REFUSED) {
          noBus.fetch_add(1, std::memory_order_relaxed);
        } else if (!(rc == 0 && (out.result == VZ_RESULT_REFUSED ||
                                 out.result == VZ_RESULT_THROTTLED))) {
          // A bus that is stopping refuses, a full one throttles; anything
          // else is wrong.
          unexpected.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }

  CountingSink sink;
  Logger logger{sink};
  std::thread logging([&] {
    for (uint64_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
      logger.Log(VZ_LEVEL_WARNING, "core line %llu",
                 static_cast<unsigned long long>(n));
    }
  });
  PluginList plugins;
  // A small bound: a bus whose loop never runs fills up at once, and posts
  // go on meeting it at its bound.
  QueueBounds bounds;
  bounds.records = 1024;
  for (int i = 0; i < kBuses; ++i) {
    EventBus bus(
        logger, plugins,
        [](uint32_t, void* block, uint32_t) {
          std::free(block);
          return false;
        },
        bounds);
    // Let some posts land in the queue: the destructor frees them.
    for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
    if (i % 2 == 0) {
      bus.RequestStop();
      ScopedThreadRole main(mainThreadRole);
      bus.DispatchEvents();
    }
  }
  done.store(true);
  for (auto& poster : posters) poster.join();
  logging.join();

  EXPECT_EQ(unexpected.load(), 0u);
  EXPECT_GT(reached.load(), 0u) << "no call ever reached a bus";
  EXPECT_GT(noBus.load(), 0u) << "no call ever found the bus gone";
  EXPECT_GT(sink.lines.load(), 0u) << "no line was ever logged";
}

}  // namespace

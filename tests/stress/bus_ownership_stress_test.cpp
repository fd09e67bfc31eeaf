// Block ownership on the real bus: three subscribers keep some of the blocks
// they are given and hand them to keeper threads, which may re-post a kept
// block's content as a new event and then release the block through the
// entry, often before the subscriber's Write has returned. Run in the usual
// mode and in checking mode (where a release of a freed block is refused
// and logged): no release is ever refused, and no block is left to the leak
// report.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "abi/plugin_list.h"
#include "events/event_bus.h"
#include "log/logger.h"
#include "log/recording_log_sink.h"
#include "tests/stress/stress.h"

using namespace vz;

namespace {

constexpr int kKeepers = 3;
constexpr int kProducers = 3;
constexpr int kPostsEach = 6000;
constexpr uint32_t kMaxHops = 2;
constexpr uint32_t kProducerSource = 0x00f00000;

uint32_t KeeperId(int k) {
  return 0x00100000u + (static_cast<uint32_t>(k) << 20);
}

struct Payload {
  uint64_t sequence;
  uint32_t hops;
  uint32_t check;  // sequence's low half, to see the bytes are intact
};

// What the test's threads share; the subscribers' Writes run on the
// dispatch loop's thread.
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<const void*> kept[kKeepers];  // guarded by mutex
  int busy = 0;                            // guarded by mutex
  bool closing = false;                    // guarded by mutex
  std::atomic<uint64_t> posted{0}, completed{0}, damaged{0}, refused{0};
  stress::Random random{3};  // dispatch thread only
} shared;

int32_t Call(_EventParmsIn event) {
  _EventParmsOut out{sizeof out, 1, 12345};
  if (CorePluginEventEntry(&event, &out) != 0) return -1;
  return out.result;
}

_EventParmsIn Event(uint32_t source, uint32_t kinds, const void* data,
                    uint32_t length) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.source = source;
  event.kinds = kinds;
  event.data = const_cast<void*>(data);
  event.length = length;
  return event;
}

template <int kKeeper>
int32_t KeepingWrite(void* in, void* out) {
  const auto* write = static_cast<const _WriteParmsIn*>(in);
  Payload payload;
  if (write->length != sizeof payload) {
    shared.damaged.fetch_add(1);
    return 0;
  }
  std::memcpy(&payload, write->data, sizeof payload);
  if (payload.check != static_cast<uint32_t>(payload.sequence)) {
    shared.damaged.fetch_add(1);
  }
  if (shared.random.OneIn(2)) {
    static_cast<_WriteParmsOut*>(out)->keep = 1;
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.kept[kKeeper].push_back(write->data);
    }
    shared.ready.notify_all();
    // The keeper may release it before this Write returns.
    if (shared.random.OneIn(4)) std::this_thread::yield();
  }
  if (kKeeper == kKeepers - 1) shared.completed.fetch_add(1);
  return 0;
}

template <int kKeeper>
PLUGININFO Keeper() {
  PLUGININFO plugin;
  plugin.fileName = "keeper" + std::to_string(kKeeper) + ".so";
  plugin.info.pluginId = KeeperId(kKeeper);
  plugin.info.wantsEvents = 1;
  plugin.info.subscriptionMasks[1] = ~0u;  // every VZ_KIND_2 event
  plugin.Write = KeepingWrite<kKeeper>;
  return plugin;
}

bool Post(uint32_t source, const Payload& payload) {
  shared.posted.fetch_add(1);
  if (Call(Event(source, VZ_KIND_2, &payload, sizeof payload)) ==
      VZ_RESULT_DONE) {
    return true;
  }
  shared.posted.fetch_sub(1);
  shared.refused.fetch_add(1);
  return false;
}

void RunKeeper(int k) {
  stress::Random random(50 + k);
  for (;;) {
    const void* block;
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      shared.ready.wait(
          lock, [k] { return shared.closing || !shared.kept[k].empty(); });
      if (shared.kept[k].empty()) return;
      block = shared.kept[k].front();
      shared.kept[k].pop_front();
      ++shared.busy;
    }
    Payload payload;
    std::memcpy(&payload, block, sizeof payload);
    if (payload.hops < kMaxHops && random.OneIn(3)) {
      ++payload.hops;
      Post(KeeperId(k), payload);
    }
    if (Call(Event(KeeperId(k), VZ_KINDS_RELEASE, block, 0)) !=
        VZ_RESULT_DONE) {
      shared.refused.fetch_add(1);
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    --shared.busy;
  }
}

// Nothing queued, in delivery, kept or being re-posted, twice in a row with
// the same count of posts.
bool Quiet() {
  const uint64_t posted = shared.posted.load();
  if (shared.completed.load() != posted) return false;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.busy != 0) return false;
    for (const auto& kept : shared.kept) {
      if (!kept.empty()) return false;
    }
  }
  return shared.posted.load() == posted;
}

class BusOwnershipStress : public ::testing::TestWithParam<bool> {};

TEST_P(BusOwnershipStress, KeptBlocksReleasedAndRepostedAreFreedOnce) {
  const bool checking = GetParam();
  shared.posted = 0;
  shared.completed = 0;
  shared.damaged = 0;
  shared.refused = 0;
  shared.closing = false;
  shared.busy = 0;

  RecordingLogSink sink;
  Logger logger{sink};
  PluginList plugins;
  {
    ScopedThreadRole main(mainThreadRole);
    plugins.Append(Keeper<0>());
    plugins.Append(Keeper<1>());
    plugins.Append(Keeper<2>());
  }
  // Checking mode is read when the bus is built.
  if (checking) setenv("VUZOZOR_CHECK_BLOCKS", "1", 1);
  EventBus bus(logger, plugins, [](uint32_t, void* block, uint32_t) {
    std::free(block);
    return false;
  });
  unsetenv("VUZOZOR_CHECK_BLOCKS");

  std::vector<std::thread> threads;
  for (int k = 0; k < kKeepers; ++k) threads.emplace_back(RunKeeper, k);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (uint64_t i = 0; i < kPostsEach; ++i) {
        const uint64_t sequence = (static_cast<uint64_t>(p) << 32) | i;
        if (!Post(kProducerSource + static_cast<uint32_t>(p),
                  {sequence, 0, static_cast<uint32_t>(sequence)})) {
          return;
        }
      }
    });
  }
  std::atomic<bool> quiet{false};
  std::thread stopper([&] {
    for (auto& producer : producers) producer.join();
    quiet = stress::WaitFor(Quiet);
    bus.RequestStop();
  });
  {
    ScopedThreadRole main(mainThreadRole);
    bus.DispatchEvents();
  }
  stopper.join();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.closing = true;
  }
  shared.ready.notify_all();
  for (auto& thread : threads) thread.join();
  bus.ReportLeaks(true);

  EXPECT_TRUE(quiet) << "events or kept blocks never settled";
  EXPECT_EQ(shared.refused.load(), 0u) << "a post or a release was refused";
  EXPECT_EQ(shared.damaged.load(), 0u) << "a delivered block was damaged";
  EXPECT_GE(shared.completed.load(), uint64_t{kProducers} * kPostsEach);
  EXPECT_TRUE(sink.LinesWith("leaked").empty());
  EXPECT_TRUE(sink.LinesWith("freed already").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, BusOwnershipStress, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "CheckingMode" : "UsualMode";
                         });

}  // namespace

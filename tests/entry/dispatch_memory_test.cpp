// A heap that runs out inside the dispatch loop: the event in delivery is
// dropped, the loop goes on, the drops are counted in few lines, and no
// block a plugin kept is freed under it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "abi/plugin_list.h"
#include "base/thread_role.h"
#include "events/event_bus.h"
#include "log/logger.h"
#include "log/recording_log_sink.h"
#include "tests/entry/failing_new.h"

namespace vz::vztest {
namespace {

constexpr uint32_t kSubscriber = 0x00200000;
constexpr uint32_t kProducer = 0x00300000;

// What the subscriber's Write does, and what it saw. The loop calls it on
// the test's thread, so FailNextNew reaches the core's next allocation.
struct Subscriber {
  bool keepBlocks = false;
  // Armed at the end of every Write that carried no data, for allocations
  // of at least this many bytes; 0: never.
  std::size_t failAfterEmptyWrite = 0;
  // Armed at the end of the first Write that carried data, for any
  // allocation.
  bool failAfterFirstKeep = false;
  std::vector<std::string> data;
  std::vector<void*> kept;
  int empty = 0;
} subscriber;

int32_t SubscriberWrite(void* in, void* out) {
  auto* write = static_cast<_WriteParmsIn*>(in);
  if (write->data == nullptr) {
    ++subscriber.empty;
    if (subscriber.failAfterEmptyWrite != 0) {
      FailNextNew(subscriber.failAfterEmptyWrite);
    }
    return 0;
  }
  subscriber.data.emplace_back(static_cast<const char*>(write->data),
                               write->length);
  if (subscriber.keepBlocks) {
    subscriber.kept.push_back(write->data);
    static_cast<_WriteParmsOut*>(out)->keep = 1;
  }
  if (subscriber.failAfterFirstKeep && subscriber.kept.size() == 1) {
    FailNextNew(0);
  }
  return 0;
}

int32_t Post(const void* data, uint32_t length) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.source = kProducer;
  event.kinds = VZ_KIND_2;
  event.data = const_cast<void*>(data);
  event.length = length;
  _EventParmsOut out{sizeof out, 1, 12345};
  CorePluginEventEntry(&event, &out);
  return out.result;
}

int32_t Release(void* block) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.source = kSubscriber;
  event.kinds = VZ_KINDS_RELEASE;
  event.data = block;
  _EventParmsOut out{sizeof out, 1, 12345};
  CorePluginEventEntry(&event, &out);
  return out.result;
}

class DispatchMemoryTest : public ::testing::Test {
 protected:
  DispatchMemoryTest() {
    subscriber = Subscriber();
    PLUGININFO plugin;
    plugin.fileName = "subscriber.so";
    plugin.info.pluginId = kSubscriber;
    plugin.info.wantsEvents = 1;
    plugin.info.subscriptionMasks[1] = ~0u;
    plugin.Write = SubscriberWrite;
    plugins.Append(std::move(plugin));
  }

  void DeliverQueued() {
    bus.RequestStop();
    ScopedThreadRole main(mainThreadRole);
    bus.DispatchEvents();
  }

  // The number in each drop line, summed; and the lines.
  uint64_t DroppedInLines(std::size_t& lines) {
    const std::vector<LogLine> found = sink.LinesWith("dropped in delivery");
    lines = found.size();
    uint64_t sum = 0;
    for (const LogLine& line : found) {
      EXPECT_EQ(line.level, VZ_LEVEL_WARNING);
      sum += std::strtoull(line.text.c_str(), nullptr, 10);
    }
    return sum;
  }

  RecordingLogSink sink;
  Logger logger{sink};
  PluginList plugins;
  EventBus bus{logger, plugins, [](uint32_t, void* block, uint32_t) {
                 std::free(block);
                 return false;
               }};
};

// The holders table is full to where it must grow, and each growth fails:
// every event with data is dropped before any Write, the empty events
// before each of them are all delivered, and the drops come in two lines,
// the first at once and the rest when the loop ends.
TEST_F(DispatchMemoryTest, EventsThatCannotBeHeldAreDroppedAndTheLoopGoesOn) {
  subscriber.keepBlocks = true;
  // 32 kept blocks fill half of the table's first 64 slots.
  constexpr int kKept = 32;
  constexpr int kDropped = 10;
  for (int i = 0; i < kKept; ++i) {
    const std::string text = "kept " + std::to_string(i);
    ASSERT_EQ(Post(text.data(), text.size()), VZ_RESULT_DONE);
  }
  for (int i = 0; i < kDropped; ++i) {
    ASSERT_EQ(Post(nullptr, 0), VZ_RESULT_DONE);
    ASSERT_EQ(Post("lost", 4), VZ_RESULT_DONE);
  }
  // Of what the loop allocates here, only the table's growth to 128 slots
  // is that large.
  subscriber.failAfterEmptyWrite = 2048;
  DeliverQueued();

  EXPECT_EQ(subscriber.data.size(), std::size_t{kKept});
  EXPECT_EQ(subscriber.empty, kDropped);
  std::size_t lines = 0;
  EXPECT_EQ(DroppedInLines(lines), uint64_t{kDropped});
  EXPECT_EQ(lines, 2u);
  for (void* block : subscriber.kept) EXPECT_EQ(Release(block), VZ_RESULT_DONE);
  bus.ReportLeaks(true);
  EXPECT_TRUE(sink.LinesWith("leaked").empty());
}

// The subscriber keeps the block, and the hold cannot be recorded: the
// event is dropped there, but the block stays allocated through the
// keeper's release (it is reported as the core's leak at the end), and the
// next event is delivered.
TEST_F(DispatchMemoryTest, AKeepThatCannotBeRecordedLeavesTheBlockAllocated) {
  subscriber.keepBlocks = true;
  subscriber.failAfterFirstKeep = true;
  ASSERT_EQ(Post("first", 5), VZ_RESULT_DONE);
  ASSERT_EQ(Post("second", 6), VZ_RESULT_DONE);
  DeliverQueued();

  ASSERT_EQ(subscriber.data, (std::vector<std::string>{"first", "second"}));
  std::size_t lines = 0;
  EXPECT_EQ(DroppedInLines(lines), 1u);
  // Still the subscriber's to read after its release: a sanitizer build
  // would report a read of freed memory.
  void* first = subscriber.kept[0];
  EXPECT_EQ(Release(first), VZ_RESULT_DONE);
  EXPECT_EQ(std::memcmp(first, "first", 5), 0);
  EXPECT_EQ(Release(subscriber.kept[1]), VZ_RESULT_DONE);
  bus.ReportLeaks(true);
  const std::vector<LogLine> leaks = sink.LinesWith("leaked by plugin");
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].text.find("80000000"), std::string::npos) << leaks[0].text;
}

// Calls that run out of memory, one after another: one line, not one each.
TEST_F(DispatchMemoryTest, CallsThatRunOutOfMemoryAreReportedAtABoundedRate) {
  constexpr int kPosts = 200;
  int failed = 0;
  for (int i = 0; i < kPosts; ++i) {
    // The cancelled stream's entry is the call's one allocation.
    FailNextNew(0);
    _EventParmsIn cancel;
    std::memset(&cancel, 0, sizeof cancel);
    cancel.kinds = VZ_KINDS_CANCEL;
    cancel.stream = 7 + i;
    _EventParmsOut out{sizeof out, 1, 12345};
    if (CorePluginEventEntry(&cancel, &out) == -1) ++failed;
  }
  FailNextNew(SIZE_MAX);
  EXPECT_EQ(failed, kPosts);
  EXPECT_EQ(sink.LinesWith("ran out of memory").size(), 1u);
}

}  // namespace
}  // namespace vz::vztest

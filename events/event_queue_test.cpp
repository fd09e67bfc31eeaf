// The bound on what the bus holds: the queue's own accounting, and what
// posters see at the bound through the plugin-event entry of a real bus.
#include "events/event_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "abi/plugin_list.h"
#include "base/thread_role.h"
#include "events/event_bus.h"
#include "log/log_message.h"
#include "log/logger.h"
#include "log/recording_log_sink.h"

using namespace vz;

namespace {

constexpr uint32_t kProducer = 0x00100000;
constexpr uint32_t kSubscriber = 0x00200000;

_EventParmsIn Record(uint32_t length) {
  _EventParmsIn record;
  std::memset(&record, 0, sizeof record);
  record.source = kProducer;
  record.length = length;
  return record;
}

// The batch the loop took still counts until the loop gives it back, so
// that the queue and the batch together never pass the bound.
TEST(EventQueue, CountsTheQueueAndTheLoopsBatchAgainstTheBound) {
  EventQueue queue(QueueBounds{.records = 3, .bytes = 1 << 20});
  bool wake = false;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Push(Record(8), true, wake));
  EXPECT_FALSE(queue.Push(Record(8), true, wake));
  EXPECT_TRUE(queue.MaybeFull());
  // Unbounded records (the core's documents) go past it.
  EXPECT_TRUE(queue.Push(Record(8), false, wake));

  std::vector<_EventParmsIn> batch;
  queue.TakeAll(batch);
  EXPECT_EQ(batch.size(), 4u);
  EXPECT_FALSE(queue.Push(Record(8), true, wake)) << "the batch still counts";
  queue.Credit(2, 2 * EventQueue::CostOf(Record(8)));
  EXPECT_FALSE(queue.MaybeFull());
  EXPECT_TRUE(queue.Push(Record(8), true, wake));
  EXPECT_FALSE(queue.Push(Record(8), true, wake));
  queue.BatchDone();
  EXPECT_TRUE(queue.Push(Record(8), true, wake));
  EXPECT_EQ(queue.size(), 2u);
}

TEST(EventQueue,
     BoundsBytesOfRecordsAndCopiesAndRefusesAnOversizedRecordAlone) {
  const uint64_t cost = EventQueue::CostOf(Record(100));
  EventQueue queue(QueueBounds{.records = 100, .bytes = 2 * cost});
  bool wake = false;
  // Too large for the bound on its own: refused, and the queue not marked
  // full, since nothing would ever clear the mark.
  EXPECT_FALSE(queue.Push(Record(3 * cost), true, wake));
  EXPECT_FALSE(queue.MaybeFull());
  EXPECT_TRUE(queue.Push(Record(100), true, wake));
  EXPECT_TRUE(queue.Push(Record(100), true, wake));
  EXPECT_FALSE(queue.Push(Record(0), true, wake));
  EXPECT_EQ(queue.bytes(), 2 * cost);
}

// What the queue held at most: posts only grow it, the loop's Credit and
// BatchDone only shrink it, and each read starts again from what it holds.
TEST(EventQueue, TakesTheHighestHeldSinceTheLastTake) {
  EventQueue queue(QueueBounds{.records = 100, .bytes = 1 << 20});
  bool wake = false;
  std::vector<_EventParmsIn> batch;
  for (int i = 0; i < 3; ++i) queue.Push(Record(8), true, wake);
  queue.TakeAll(batch);
  batch.clear();
  for (int i = 0; i < 2; ++i) queue.Push(Record(8), true, wake);
  EXPECT_EQ(queue.held(), 5u);
  queue.Credit(2, 2 * EventQueue::CostOf(Record(8)));
  queue.BatchDone();
  EXPECT_EQ(queue.held(), 2u);
  EXPECT_EQ(queue.TakeHighest(), 5u);
  EXPECT_EQ(queue.TakeHighest(), 2u);
  queue.TakeAll(batch);
  queue.BatchDone();
  EXPECT_EQ(queue.TakeHighest(), 2u);
  EXPECT_EQ(queue.TakeHighest(), 0u);
}

// Test plugin: takes every kind 2 event; counts them, and keeps the block
// when keepBlocks is set.
int writes = 0;
bool keepBlocks = false;
std::vector<void*> keptBlocks;
int32_t CountingWrite(void* in, void* out) {
  ++writes;
  if (keepBlocks) {
    static_cast<_WriteParmsOut*>(out)->keep = 1;
    keptBlocks.push_back(static_cast<_WriteParmsIn*>(in)->data);
  }
  return 0;
}

struct Answer {
  int32_t returned;
  int32_t result;
};

Answer Call(_EventParmsIn event, bool asCoreDocument = false) {
  _EventParmsOut out{sizeof out, 1, 12345};
  const int32_t returned = asCoreDocument ? CoreDocumentEntry(&event, &out)
                                          : CorePluginEventEntry(&event, &out);
  return {returned, out.result};
}

_EventParmsIn Event(uint32_t source, uint32_t kinds, uint32_t eventClass,
                    const char* text) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.source = source;
  event.kinds = kinds;
  event.class_ = eventClass;
  event.data = const_cast<char*>(text);
  event.length = static_cast<uint32_t>(std::strlen(text) + 1);
  return event;
}

class BoundedBusTest : public ::testing::Test {
 protected:
  BoundedBusTest() {
    writes = 0;
    keepBlocks = false;
    keptBlocks.clear();
    PLUGININFO plugin;
    plugin.fileName = "subscriber.so";
    plugin.info.pluginId = kSubscriber;
    plugin.info.wantsEvents = 1;
    plugin.info.subscriptionMasks[1] = ~0u;
    plugin.Write = CountingWrite;
    plugins.Append(std::move(plugin));
  }

  RecordingLogSink sink;
  Logger logger{sink};
  PluginList plugins;
  std::vector<uint32_t> sent;
  EventBus::SendFunction send = [this](uint32_t, void* block, uint32_t length) {
    sent.push_back(length);
    std::free(block);
    return true;
  };
};

// With the queue at its bound: a plugin's event, its log line and its gated
// event are refused as throttled (the log line still written, the gated
// source no longer admitted), while the core's documents and sends pass.
// Everything taken is delivered, the refusals are counted and reported.
TEST_F(BoundedBusTest,
       AtTheBoundPostsAreThrottledAndCountedButDocumentsAndSendsPass) {
  EventBus bus(logger, plugins, send,
               QueueBounds{.records = 4, .bytes = 1 << 20});
  _EventParmsIn admitting = Event(kProducer, VZ_KIND_1, VZ_CLASS_GATED, "key");
  admitting.admit = 1;
  ASSERT_EQ(Call(admitting).result, VZ_RESULT_DONE);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Call(Event(kProducer, VZ_KIND_2, 0, "fill")).result,
              VZ_RESULT_DONE);
  }

  struct Case {
    const char* name;
    _EventParmsIn event;
    bool asCoreDocument;
    int32_t result;
  };
  _EventParmsIn logLine =
      Event(kProducer, VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, "a line at the bound");
  logLine.level = VZ_LEVEL_INFO;
  _EventParmsIn coreLine = logLine;
  coreLine.source = VZ_CORE_MODULE_ID;
  const Case cases[] = {
      {"an event", Event(kProducer, VZ_KIND_2, 0, "over"), false,
       VZ_RESULT_THROTTLED},
      {"a log line", logLine, false, VZ_RESULT_THROTTLED},
      {"the core's log line", coreLine, true, VZ_RESULT_THROTTLED},
      {"a gated event", Event(kProducer, VZ_KIND_1, VZ_CLASS_GATED, "delta"),
       false, VZ_RESULT_THROTTLED},
      {"a core document",
       Event(VZ_CORE_MODULE_ID, VZ_KIND_2, VZ_CLASS_DOCUMENT, "<kDVR/>"), true,
       VZ_RESULT_DONE},
      {"a forged core document",
       Event(VZ_CORE_MODULE_ID, VZ_KIND_2, VZ_CLASS_DOCUMENT, "<kDVR/>"), false,
       VZ_RESULT_THROTTLED},
  };
  for (const Case& c : cases) {
    const Answer answer = Call(c.event, c.asCoreDocument);
    EXPECT_EQ(answer.returned, 0) << c.name;
    EXPECT_EQ(answer.result, c.result) << c.name;
  }
  EXPECT_EQ(sink.LinesWith("a line at the bound").size(), 2u);
  void* block = std::malloc(16);
  _EventParmsIn sendEvent = Event(kProducer, VZ_KINDS_SEND, 0, "");
  sendEvent.data = block;
  sendEvent.length = 16;
  EXPECT_EQ(Call(sendEvent).result, VZ_RESULT_DONE);
  EXPECT_EQ(sent, std::vector<uint32_t>{16});
  // The gated source lost an event: it must admit itself again.
  EXPECT_EQ(Call(Event(kProducer, VZ_KIND_1, VZ_CLASS_GATED, "d")).result,
            VZ_RESULT_NOT_ADMITTED);
  EXPECT_EQ(bus.refusedAtBound(), 5u);

  bus.RequestStop();
  {
    ScopedThreadRole main(mainThreadRole);
    bus.DispatchEvents();
  }
  // The three fillers and the core's document (the gated events are of a
  // kind the subscriber does not take).
  EXPECT_EQ(writes, 4);
  const std::vector<LogLine> reports =
      sink.LinesWith("event queue at its bound");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, VZ_LEVEL_WARNING);
  EXPECT_NE(reports[0].text.find("5 posts refused (00100000 3 (log lines among "
                                 "them), core 2 (log lines among them))"),
            std::string::npos)
      << reports[0].text;
}

// What the statistics read of the bus: each plugin's posts, refusals at the
// bound, deliveries, Writes and kept blocks, and the queue's figures.
TEST_F(BoundedBusTest, CountsEachPluginsPostsRefusalsDeliveriesAndKeptBlocks) {
  PLUGININFO producer;
  producer.fileName = "producer.so";
  producer.info.pluginId = kProducer;
  {
    ScopedThreadRole main(mainThreadRole);  // the list's one writer
    plugins.Append(std::move(producer));
  }
  keepBlocks = true;
  EventBus bus(logger, plugins, send,
               QueueBounds{.records = 3, .bytes = 1 << 20});
  for (int i = 0; i < 5; ++i) Call(Event(kProducer, VZ_KIND_2, 0, "event"));
  Call(Event(kSubscriber, VZ_KIND_2, 0, "own"));
  void* block = std::malloc(4);
  _EventParmsIn sendEvent = Event(kProducer, VZ_KINDS_SEND, 0, "");
  sendEvent.data = block;
  sendEvent.length = 4;
  Call(sendEvent);
  const EventBus::QueueFigures queued = bus.TakeQueueFigures();
  EXPECT_EQ(queued.events, 3u);
  EXPECT_EQ(queued.highest, 3u);
  EXPECT_EQ(queued.bytes, 3 * EventQueue::CostOf(Record(6)));
  EXPECT_EQ(queued.dropped, 3u);

  bus.RequestStop();
  {
    ScopedThreadRole main(mainThreadRole);
    bus.DispatchEvents();
  }
  const PluginCounters& p = *plugins.CountersOf(kProducer);
  const PluginCounters& s = *plugins.CountersOf(kSubscriber);
  struct Case {
    const char* name;
    const std::atomic<uint64_t>& counter;
    uint64_t value;
  } cases[] = {
      {"producer posted", p.posted, 3},
      {"producer refused at the bound", p.refusedBound, 2},
      {"producer sends", p.sends, 1},
      {"producer writes", p.writes, 0},
      {"subscriber posted", s.posted, 0},
      {"subscriber refused at the bound", s.refusedBound, 1},
      {"subscriber writes", s.writes, 3},
      {"subscriber configuration IOCTLs", s.configDeliveries, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.counter.load(), c.value) << c.name;
  EXPECT_EQ(s.blocksKept.load(), 3);
  EXPECT_EQ(bus.TakeQueueFigures().highest, 3u);
  EXPECT_EQ(bus.TakeQueueFigures().highest, 0u);

  // A release by a plugin that holds nothing changes nothing; the keeper's
  // take its kept blocks away, one a block.
  ASSERT_EQ(keptBlocks.size(), 3u);
  auto release = [](uint32_t source, void* data) {
    _EventParmsIn event = Event(source, VZ_KINDS_RELEASE, 0, "");
    event.data = data;
    event.length = 0;
    Call(event);
  };
  release(kProducer, keptBlocks[0]);
  EXPECT_EQ(s.blocksKept.load(), 3);
  for (void* data : keptBlocks) release(kSubscriber, data);
  EXPECT_EQ(s.blocksKept.load(), 0);
  EXPECT_EQ(p.blocksKept.load(), 0);
}

}  // namespace

// The bus with plugins made of test functions: what each Write and IOCTL
// sees, in what order, which blocks are kept and released, and the stop.
#include "events/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "abi/plugin_list.h"
#include "log/log_message.h"
#include "log/logger.h"
#include "log/recording_log_sink.h"

using namespace vz;

namespace {

constexpr uint32_t kFirst = 0x00100000;
constexpr uint32_t kSecond = 0x00200000;
constexpr uint32_t kThird = 0x00300000;

struct Delivery {
  uint32_t plugin;
  std::string entry;  // "Write" or "IOCTL"
  uint32_t source;
  std::string data;

  bool operator==(const Delivery&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivery& d) {
  return out << std::hex << d.plugin << " " << d.entry << " from " << d.source
             << " '" << d.data << "'";
}

// What the plugins' entry points saw, and what they keep. The dispatch loop
// calls them on the test's thread.
struct Seen {
  std::vector<Delivery> deliveries;
  std::vector<void*> keptBlocks;
  bool keep = false;
} seen;

std::string Text(const void* data, uint32_t length) {
  return data == nullptr ? std::string()
                         : std::string(static_cast<const char*>(data), length);
}

template <uint32_t kId>
int32_t TestWrite(void* in, void* out) {
  auto* write = static_cast<_WriteParmsIn*>(in);
  seen.deliveries.push_back(
      {kId, "Write", write->source, Text(write->data, write->length)});
  if (seen.keep) {
    static_cast<_WriteParmsOut*>(out)->keep = 1;
    seen.keptBlocks.push_back(write->data);
  }
  return 0;
}

template <uint32_t kId>
int32_t TestIoctl(void* in, void*) {
  auto* ioctl = static_cast<_IoctlParmsIn*>(in);
  seen.deliveries.push_back(
      {kId, "IOCTL", 0, Text(ioctl->data, ioctl->length)});
  return 0;
}

template <uint32_t kId>
PLUGININFO Plugin(uint32_t kind2Mask) {
  PLUGININFO plugin;
  plugin.fileName = "plugin" + std::to_string(kId >> 20);
  plugin.info.pluginId = kId;
  plugin.info.wantsEvents = 1;
  plugin.info.subscriptionMasks[1] = kind2Mask;  // VZ_KIND_2
  plugin.Write = TestWrite<kId>;
  plugin.IOCTL = TestIoctl<kId>;
  return plugin;
}

_EventParmsIn Event(uint32_t source, uint32_t kinds, uint32_t eventClass,
                    const void* data, uint32_t length) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.source = source;
  event.kinds = kinds;
  event.class_ = eventClass;
  event.data = const_cast<void*>(data);
  event.length = length;
  return event;
}

int32_t Call(_EventParmsIn event) {
  _EventParmsOut out{sizeof out, 1, 12345};
  EXPECT_EQ(CorePluginEventEntry(&event, &out), 0);
  return out.result;
}

int32_t Post(uint32_t source, const std::string& text,
             uint32_t eventClass = 0) {
  return Call(Event(source, VZ_KIND_2, eventClass, text.data(),
                    static_cast<uint32_t>(text.size())));
}

int32_t Release(uint32_t source, void* block) {
  return Call(Event(source, VZ_KINDS_RELEASE, 0, block, 0));
}

// Three plugins: the first and third take every VZ_KIND_2 event, the second
// only those of class 0 and 0x10. Sends are counted and refused.
class EventBusTest : public ::testing::Test {
 protected:
  EventBusTest() {
    seen = Seen();
    plugins.Append(Plugin<kFirst>(~0u));
    plugins.Append(Plugin<kSecond>(0x10));
    plugins.Append(Plugin<kThird>(~0u));
  }

  // Runs the dispatch loop on this thread until the queue is empty.
  void DeliverQueued(EventBus& bus) {
    bus.RequestStop();
    ScopedThreadRole main(mainThreadRole);
    bus.DispatchEvents();
  }

  RecordingLogSink sink;
  Logger logger{sink};
  PluginList plugins;
  std::vector<uint32_t> sent;
  EventBus::SendFunction send = [this](uint32_t, void* block, uint32_t length) {
    sent.push_back(length);
    std::free(block);
    return false;
  };
};

TEST_F(EventBusTest, DeliversEachEventToItsSubscribersInQueueOrder) {
  EventBus bus(logger, plugins, send);
  ASSERT_EQ(Post(kSecond, "a", 0x20), VZ_RESULT_DONE);
  ASSERT_EQ(Post(kFirst, "b", 0x10), VZ_RESULT_DONE);
  const std::string config = "<config/>";
  ASSERT_EQ(Call(Event(kThird, VZ_KIND_CONFIG, 0, config.data(),
                       static_cast<uint32_t>(config.size()))),
            VZ_RESULT_DONE);
  ASSERT_EQ(Post(kThird, ""), VZ_RESULT_DONE);
  DeliverQueued(bus);

  const std::vector<Delivery> expected = {
      {kFirst, "Write", kSecond, "a"},
      {kThird, "Write", kSecond, "a"},
      {kFirst, "Write", kFirst, "b"},
      {kSecond, "Write", kFirst, "b"},
      {kThird, "Write", kFirst, "b"},
      // A configuration document goes to every IOCTL but its source's.
      {kFirst, "IOCTL", 0, config},
      {kSecond, "IOCTL", 0, config},
      {kFirst, "Write", kThird, ""},
      {kSecond, "Write", kThird, ""},
      {kThird, "Write", kThird, ""},
  };
  EXPECT_EQ(seen.deliveries, expected);
}

// Only the whole values select an operation, and cancel only from source 0:
// anything else is an event. Each call's block is its name; a release or a
// send takes a block, a post copies it.
TEST_F(EventBusTest, OperationsAreChosenByTheirWholeKindsValueAndSource) {
  EventBus bus(logger, plugins, send);
  struct Case {
    const char* name;
    uint32_t source;
    uint32_t kinds;
    uint32_t stream;
    int32_t result;
    bool takesBlock;
  };
  const Case cases[] = {
      {"release bit and a kind", kFirst, VZ_KINDS_RELEASE | VZ_KIND_2, 0,
       VZ_RESULT_DONE, false},
      {"send bit and a kind", kFirst, VZ_KINDS_SEND | VZ_KIND_2, 0,
       VZ_RESULT_DONE, false},
      // A stream post from a thread that is no carrier.
      {"cancel from a module", kFirst, VZ_KINDS_CANCEL, 5, VZ_RESULT_REFUSED,
       false},
      {"cancel from source 0", 0, VZ_KINDS_CANCEL, 5, VZ_RESULT_DONE, false},
      {"release from a module", kFirst, VZ_KINDS_RELEASE, 0, VZ_RESULT_DONE,
       true},
      {"release from source 0", 0, VZ_KINDS_RELEASE, 0, VZ_RESULT_DONE, true},
      // Refused by this bus's channel, and taken all the same.
      {"send from source 0", 0, VZ_KINDS_SEND, 0, VZ_RESULT_REFUSED, true},
  };
  for (const Case& c : cases) {
    const uint32_t length = static_cast<uint32_t>(std::strlen(c.name));
    void* block = std::malloc(length);
    std::memcpy(block, c.name, length);
    _EventParmsIn event = Event(c.source, c.kinds, 0, block, length);
    event.stream = c.stream;
    EXPECT_EQ(Call(event), c.result) << c.name;
    if (!c.takesBlock) std::free(block);
  }
  EXPECT_EQ(sent, std::vector<uint32_t>{sizeof "send from source 0" - 1});
  DeliverQueued(bus);
  std::vector<std::string> events;
  for (const Delivery& d : seen.deliveries) {
    if (d.plugin == kThird) events.push_back(d.data);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"release bit and a kind",
                                              "send bit and a kind"}));
}

// A plugin that asks for no events gets no Write, whatever the class, but
// still gets every configuration document; the others keep their order.
TEST_F(EventBusTest, APluginThatTakesNoEventsGetsOnlyConfiguration) {
  constexpr uint32_t kQuiet = 0x00400000;
  PLUGININFO quiet = Plugin<kQuiet>(~0u);
  quiet.info.wantsEvents = 0;
  {
    ScopedThreadRole main(mainThreadRole);  // the list's one writer
    plugins.InsertAtHead(std::move(quiet));
  }
  EventBus bus(logger, plugins, send);
  ASSERT_EQ(Post(kFirst, "a", 0x10), VZ_RESULT_DONE);
  const std::string config = "<config/>";
  ASSERT_EQ(Call(Event(kThird, VZ_KIND_CONFIG, 0, config.data(),
                       static_cast<uint32_t>(config.size()))),
            VZ_RESULT_DONE);
  ASSERT_EQ(Post(kSecond, "b"), VZ_RESULT_DONE);
  DeliverQueued(bus);

  const std::vector<Delivery> expected = {
      {kFirst, "Write", kFirst, "a"},  {kSecond, "Write", kFirst, "a"},
      {kThird, "Write", kFirst, "a"},  {kQuiet, "IOCTL", 0, config},
      {kFirst, "IOCTL", 0, config},    {kSecond, "IOCTL", 0, config},
      {kFirst, "Write", kSecond, "b"}, {kSecond, "Write", kSecond, "b"},
      {kThird, "Write", kSecond, "b"},
  };
  EXPECT_EQ(seen.deliveries, expected);
}

// Checking mode keeps freed blocks aside, so a release of a freed block is
// told from one of a live block: releases before the last holder's free
// nothing (a holder's second release included), the last holder's frees it,
// and only a release after that is a second one.
TEST_F(EventBusTest, AKeptBlockIsFreedByTheLastReleaseAndNotBefore) {
  setenv("VUZOZOR_CHECK_BLOCKS", "1", 1);
  EventBus bus(logger, plugins, send);
  unsetenv("VUZOZOR_CHECK_BLOCKS");
  seen.keep = true;
  ASSERT_EQ(Post(kSecond, "kept by all", 0x10), VZ_RESULT_DONE);
  DeliverQueued(bus);
  ASSERT_EQ(seen.keptBlocks.size(), 3u);
  void* const block = seen.keptBlocks[0];
  ASSERT_EQ(seen.keptBlocks[2], block);

  EXPECT_EQ(Release(kFirst, block), VZ_RESULT_DONE);
  EXPECT_EQ(Release(kFirst, block), VZ_RESULT_DONE) << "held by two more";
  EXPECT_EQ(Release(kSecond, block), VZ_RESULT_DONE);
  EXPECT_EQ(std::string(static_cast<const char*>(block), 11), "kept by all");
  EXPECT_TRUE(sink.LinesWith("freed already").empty());
  EXPECT_EQ(Release(kThird, block), VZ_RESULT_DONE);
  EXPECT_TRUE(sink.LinesWith("freed already").empty());

  EXPECT_EQ(Release(kThird, block), VZ_RESULT_REFUSED);
  const std::vector<LogLine> second = sink.LinesWith("freed already");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].text.find("plugin plugin3 released block"),
            std::string::npos)
      << second[0].text;
}

TEST_F(EventBusTest, ABlockNeverReleasedIsReportedAsLeakedOnce) {
  EventBus bus(logger, plugins, send);
  seen.keep = true;
  ASSERT_EQ(Post(kFirst, "leaked"), VZ_RESULT_DONE);
  DeliverQueued(bus);
  ASSERT_EQ(seen.keptBlocks.size(), 3u);
  ASSERT_EQ(Release(kFirst, seen.keptBlocks[0]), VZ_RESULT_DONE);
  ASSERT_EQ(Release(kSecond, seen.keptBlocks[0]), VZ_RESULT_DONE);

  bus.ReportLeaks();
  bus.ReportLeaks();
  const std::vector<LogLine> leaks = sink.LinesWith("leaked by plugin");
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].text.find("leaked by plugin 00300000"), std::string::npos)
      << leaks[0].text;
  EXPECT_EQ(leaks[0].module, VZ_CORE_MODULE_ID);
  std::free(seen.keptBlocks[0]);
}

// Posts race the stop from another thread while the loop runs: every post
// that was accepted is delivered, in order, and every one after is refused.
TEST_F(EventBusTest, TheStopDeliversWhatCameBeforeAndRefusesWhatComesAfter) {
  EventBus bus(logger, plugins, send);
  constexpr int kPosts = 20000;
  std::vector<std::string> accepted;
  std::thread poster([&] {
    for (int i = 0; i < kPosts; ++i) {
      const std::string text = std::to_string(i);
      if (i == kPosts / 2) bus.RequestStop();
      const int32_t result = Post(kSecond, text, 0x10);
      if (result == VZ_RESULT_DONE) {
        accepted.push_back(text);
      } else {
        EXPECT_EQ(result, VZ_RESULT_REFUSED) << i;
      }
    }
  });
  {
    ScopedThreadRole main(mainThreadRole);
    bus.DispatchEvents();
  }
  poster.join();

  EXPECT_EQ(accepted.size(), std::size_t{kPosts / 2});
  std::vector<std::string> delivered;
  for (const Delivery& d : seen.deliveries) {
    if (d.plugin == kSecond) delivered.push_back(d.data);
  }
  EXPECT_EQ(delivered, accepted);
  EXPECT_EQ(Post(kFirst, "late"), VZ_RESULT_REFUSED);
}

TEST_F(EventBusTest, LogLinesReachTheSinkAndOnlyDebugLinesStayOffTheQueue) {
  {
    ScopedThreadRole main(mainThreadRole);  // the list's one writer
    plugins.MainThreadView()[0].info.subscriptionMasks[6] = ~0u;  // log
  }
  {
    EventBus bus(logger, plugins, send);
    logger.Log(VZ_LEVEL_WARNING, "core line %d", 7);
    for (const int32_t level : {VZ_LEVEL_DEBUG, VZ_LEVEL_INFO}) {
      _EventParmsIn line =
          Event(kFirst, VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, "plugin line", 12);
      line.level = level;
      Call(line);
    }
    DeliverQueued(bus);
  }
  // Written, no longer forwarded, not a crash.
  logger.Log(VZ_LEVEL_WARNING, "after the bus");

  const std::vector<LogLine> core = sink.LinesWith("core line 7");
  ASSERT_EQ(core.size(), 1u);
  EXPECT_EQ(core[0].module, VZ_CORE_MODULE_ID);
  EXPECT_EQ(core[0].level, VZ_LEVEL_WARNING);
  const std::vector<LogLine> plugin = sink.LinesWith("plugin line");
  ASSERT_EQ(plugin.size(), 2u);
  EXPECT_EQ(plugin[0].module, kFirst);
  EXPECT_EQ(plugin[0].level, VZ_LEVEL_DEBUG);
  EXPECT_EQ(plugin[1].level, VZ_LEVEL_INFO);
  EXPECT_EQ(sink.LinesWith("after the bus").size(), 1u);
  // The debug line is not posted; the core's line and the info line are,
  // to the one plugin that takes log events.
  const std::vector<Delivery> expected = {
      {kFirst, "Write", VZ_CORE_MODULE_ID, std::string("core line 7", 12)},
      {kFirst, "Write", kFirst, std::string("plugin line", 12)}};
  EXPECT_EQ(seen.deliveries, expected);
}

// Sends go to the send function whole; those that could never be written
// are refused before it, and the bus answers the function's refusal.
TEST_F(EventBusTest, SendsPassTheFunctionsVerdictAndEmptyOnesAreRefused) {
  EventBus::SendFunction accept = [this](uint32_t, void* block,
                                         uint32_t length) {
    sent.push_back(length);
    std::free(block);
    return true;
  };
  EventBus bus(logger, plugins, accept);
  struct Case {
    const char* name;
    bool data;
    uint32_t length;
    int32_t result;
  } cases[] = {{"a record", true, 16, VZ_RESULT_DONE},
               {"an empty record", true, 0, VZ_RESULT_REFUSED},
               {"a null block", false, 16, VZ_RESULT_REFUSED}};
  for (const Case& c : cases) {
    void* block = c.data ? std::malloc(16) : nullptr;
    EXPECT_EQ(Call(Event(kFirst, VZ_KINDS_SEND, 0, block, c.length)), c.result)
        << c.name;
  }
  EXPECT_EQ(sent, std::vector<uint32_t>{16});
}

}  // namespace

namespace {

// Keeps the block it is given, then throws: a C++ plugin that breaks the
// header's first rule.
int32_t ThrowingWrite(void* in, void* out) {
  seen.deliveries.push_back({0, "Write", 0, "threw"});
  static_cast<_WriteParmsOut*>(out)->keep = 1;
  (void)in;
  throw std::runtime_error("disk gone");
}

}  // namespace

TEST_F(EventBusTest, AWriteThatThrowsIsLoggedKeepsNothingAndTheLoopGoesOn) {
  PLUGININFO thrower = Plugin<0x00400000>(~0u);
  thrower.fileName = "thrower.so";
  thrower.Write = ThrowingWrite;
  {
    ScopedThreadRole main(mainThreadRole);  // the list's one writer
    plugins.InsertAtHead(std::move(thrower));
  }
  {
    EventBus bus(logger, plugins, send);
    ASSERT_EQ(Post(kFirst, "one"), VZ_RESULT_DONE);
    ASSERT_EQ(Post(kFirst, "two"), VZ_RESULT_DONE);
    DeliverQueued(bus);
    // Nothing stays held: a Write that threw kept nothing.
    bus.ReportLeaks();
  }
  // Each event reached the three plugins after the one whose Write threw.
  ASSERT_EQ(seen.deliveries.size(), 8u);
  EXPECT_EQ(seen.deliveries[4], (Delivery{0, "Write", 0, "threw"}));
  EXPECT_EQ(seen.deliveries[7], (Delivery{kThird, "Write", kFirst, "two"}));
  const auto threw = sink.LinesWith(
      "plugin thrower.so Write threw an exception (disk gone); the call "
      "counts as failed");
  // The second throw falls within the first one's second.
  ASSERT_EQ(threw.size(), 1u);
  EXPECT_EQ(threw[0].level, VZ_LEVEL_CRITICAL);
  EXPECT_TRUE(sink.LinesWith("leaked").empty());
}

namespace {

// A careless subscriber: it writes over its whole in-block and out-block.
int32_t ScribblingWrite(void* in, void* out) {
  seen.deliveries.push_back({0, "Write", 0, "scribbled"});
  std::memset(in, 0xA5, sizeof(_WriteParmsIn));
  std::memset(out, 0xA5, sizeof(_WriteParmsOut));
  static_cast<_WriteParmsOut*>(out)->keep = 0;
  return 0;
}

// The event's trailing words as each later subscriber saw them.
std::vector<std::string> trailers;
int32_t TrailerWrite(void* in, void* out) {
  auto* write = static_cast<_WriteParmsIn*>(in);
  trailers.emplace_back(reinterpret_cast<const char*>(write->reserved40), 8);
  return TestWrite<kThird>(in, out);
}

}  // namespace

// Every subscriber gets the event as posted, whatever the one before it did
// to its own blocks, and only its own out-block counts.
TEST_F(EventBusTest,
       ASubscriberThatWritesOverItsBlocksChangesNoOtherOnesEvent) {
  PLUGININFO scribbler = Plugin<0x00400000>(~0u);
  scribbler.Write = ScribblingWrite;
  PLUGININFO reader = Plugin<0x00500000>(~0u);
  reader.Write = TrailerWrite;
  {
    ScopedThreadRole main(mainThreadRole);  // the list's one writer
    plugins.InsertAtHead(std::move(scribbler));
    plugins.Append(std::move(reader));
  }
  trailers.clear();
  {
    EventBus bus(logger, plugins, send);
    const std::string text = "payload";
    _EventParmsIn event = Event(kFirst, VZ_KIND_2, 0, text.data(),
                                static_cast<uint32_t>(text.size()));
    std::memcpy(event.reserved32, "trailer1", 8);
    ASSERT_EQ(Call(event), VZ_RESULT_DONE);
    ASSERT_EQ(Post(kSecond, ""), VZ_RESULT_DONE);
    DeliverQueued(bus);
    // The scribbler's out-block said neither keep nor anything else.
    bus.ReportLeaks();
  }
  const std::vector<Delivery> expected = {
      {0, "Write", 0, "scribbled"},
      {kFirst, "Write", kFirst, "payload"},
      {kSecond, "Write", kFirst, "payload"},
      {kThird, "Write", kFirst, "payload"},
      {kThird, "Write", kFirst, "payload"},
      {0, "Write", 0, "scribbled"},
      {kFirst, "Write", kSecond, ""},
      {kSecond, "Write", kSecond, ""},
      {kThird, "Write", kSecond, ""},
      {kThird, "Write", kSecond, ""},
  };
  EXPECT_EQ(seen.deliveries, expected);
  EXPECT_EQ(trailers,
            (std::vector<std::string>{"trailer1", std::string(8, '\0')}));
  EXPECT_TRUE(sink.LinesWith("leaked").empty());
}

TEST_F(EventBusTest, CallsWhileAndAfterTheBusGoesAwayAreRefusedUntouched) {
  auto bus = std::make_unique<EventBus>(logger, plugins, send);
  std::atomic<bool> stop{false};
  std::atomic<int> refusedAfter{0};
  std::atomic<bool> gone{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      const std::string text = "from a thread nobody stops";
      for (uint32_t i = 0; !stop.load(); ++i) {
        _EventParmsIn event =
            i % 2 == 0 ? Event(kFirst, VZ_KINDS_RELEASE, 0, nullptr, 0)
                       : Event(0, VZ_KINDS_CANCEL, 0, nullptr, 0);
        if (t == 0) {
          event = Event(kFirst, VZ_KIND_2, 0, text.data(),
                        static_cast<uint32_t>(text.size()));
        }
        event.stream = 9;
        _EventParmsOut out{sizeof out, 1, 12345};
        const bool wasGone = gone.load();
        const int32_t rc = CorePluginEventEntry(&event, &out);
        if (wasGone) {
          EXPECT_EQ(rc, -1);
          EXPECT_EQ(out.result, VZ_RESULT_REFUSED);
          ++refusedAfter;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bus.reset();
  gone = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_GT(refusedAfter.load(), 0);
}

// Two plugins hold each block; one gives it back twice while the other gives
// it back once, on two threads at once. In checking mode a refused release
// is always the second one of the same plugin, never the other's only one.
TEST_F(EventBusTest, ASecondReleaseRacingTheLastOneIsTheOneRefused) {
  setenv("VUZOZOR_CHECK_BLOCKS", "1", 1);
  EventBus bus(logger, plugins, send);
  unsetenv("VUZOZOR_CHECK_BLOCKS");
  seen.keep = true;
  constexpr int kBlocks = 60000;
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(Post(kSecond, "two holders", 0x01), VZ_RESULT_DONE);
  }
  DeliverQueued(bus);
  ASSERT_EQ(seen.keptBlocks.size(), 2u * kBlocks);  // the first and third

  // Both threads meet before each block.
  std::atomic<int> arrived{0};
  auto meet = [&arrived](int round) {
    arrived.fetch_add(1);
    while (arrived.load() < 2 * (round + 1)) std::this_thread::yield();
  };
  std::vector<int32_t> onlyRelease(kBlocks), secondRelease(kBlocks);
  std::thread other([&] {
    for (int i = 0; i < kBlocks; ++i) {
      meet(i);
      onlyRelease[i] = Release(kThird, seen.keptBlocks[2 * i]);
    }
  });
  for (int i = 0; i < kBlocks; ++i) {
    meet(i);
    EXPECT_EQ(Release(kFirst, seen.keptBlocks[2 * i]), VZ_RESULT_DONE);
    secondRelease[i] = Release(kFirst, seen.keptBlocks[2 * i]);
  }
  other.join();
  std::size_t refused = 0;
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(onlyRelease[i], VZ_RESULT_DONE) << "block " << i;
    refused += secondRelease[i] == VZ_RESULT_REFUSED;
  }
  const std::vector<LogLine> lines = sink.LinesWith("freed already");
  EXPECT_EQ(lines.size(), refused);
  for (const LogLine& line : lines) {
    EXPECT_NE(line.text.find("plugin plugin1 released block"),
              std::string::npos)
        << line.text;
  }
}

// The plugin-event entry of an event bus in this process, which is what a
// plugin calls: null blocks, log lines of length 0 and a heap that runs out
// in the middle of a call. No dispatch loop runs, so posted records stay
// queued until the bus goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "abi/plugin_list.h"
#include "events/event_bus.h"
#include "events/event_queue.h"
#include "log/log_message.h"
#include "log/logger.h"
#include "log/recording_log_sink.h"
#include "tests/entry/failing_new.h"

namespace vz::vztest {
namespace {

// A bus without plugins or supervisor, behind the plugin-event entry for as
// long as it lives, whose log lines are recorded.
class RecordingBus {
 public:
  std::vector<LogLine> Lines() { return sink_.Lines(); }
  std::vector<LogLine> LinesWith(const std::string& needle) {
    return sink_.LinesWith(needle);
  }

 private:
  RecordingLogSink sink_;
  Logger logger_{sink_};
  PluginList plugins_;
  EventBus bus_{logger_, plugins_, [](uint32_t, void* block, uint32_t) {
                  std::free(block);
                  return false;
                }};
};

constexpr uint32_t kPlugin = 0x00200000;
constexpr uint32_t kGatedClass = VZ_CLASS_GATED;

_EventParmsIn Event(uint32_t kinds, uint32_t eventClass, const void* data,
                    uint32_t length) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.source = kPlugin;
  event.kinds = kinds;
  event.class_ = eventClass;
  event.data = const_cast<void*>(data);
  event.length = length;
  return event;
}

struct Answer {
  int32_t returned;
  int32_t result;
};

Answer Call(_EventParmsIn event) {
  _EventParmsOut out{sizeof out, 1, 12345};
  const int32_t returned = CorePluginEventEntry(&event, &out);
  return {returned, out.result};
}

TEST(PluginEventEntry, RefusesANullBlockWithoutTouchingIt) {
  RecordingBus bus;
  _EventParmsIn in = Event(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, "text", 5);
  in.level = VZ_LEVEL_INFO;
  _EventParmsOut out{sizeof out, 1, 12345};

  EXPECT_EQ(CorePluginEventEntry(nullptr, &out), -1);
  EXPECT_EQ(out.result, VZ_RESULT_REFUSED);
  EXPECT_EQ(CorePluginEventEntry(&in, nullptr), -1);
  EXPECT_EQ(CorePluginEventEntry(nullptr, nullptr), -1);

  const std::vector<LogLine> refusals = bus.LinesWith("refused");
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_NE(refusals[0].text.find("without its in-block"), std::string::npos);
  EXPECT_NE(
      refusals[1].text.find("without its out-block refused (module 00200000)"),
      std::string::npos)
      << refusals[1].text;
  for (const LogLine& line : refusals) {
    EXPECT_EQ(line.level, VZ_LEVEL_WARNING);
    EXPECT_EQ(line.module, VZ_CORE_MODULE_ID);
  }
  // The call without an out-block was not carried out.
  EXPECT_TRUE(bus.LinesWith("text").empty());
}

TEST(PluginEventEntry, ALogLineOfLengthZeroIsReadUpToItsNul) {
  const std::string unterminated(2 * kLogTextCapacity, 'x');
  struct Case {
    const char* name;
    std::string block;  // passed without its terminating NUL
    bool nul;
    std::string logged;
  } cases[] = {
      {"terminated", "a line of length 0", true, "a line of length 0"},
      {"empty", "", true, ""},
      {"longer than a line", std::string(3 * kLogTextCapacity, 'y'), true,
       std::string(kLogTextCapacity - 1, 'y')},
      {"without a NUL within a line", unterminated, false,
       std::string(kLogTextCapacity - 1, 'x')},
  };
  for (const Case& c : cases) {
    RecordingBus bus;
    std::vector<char> block(c.block.begin(), c.block.end());
    if (c.nul) block.push_back('\0');
    _EventParmsIn event =
        Event(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, block.data(), 0);
    event.level = VZ_LEVEL_INFO;
    EXPECT_EQ(Call(event).result, VZ_RESULT_DONE) << c.name;
    const std::vector<LogLine> lines = bus.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].text, c.logged) << c.name;
    EXPECT_EQ(lines[0].module, kPlugin) << c.name;
  }
}

// The queue is full to its first capacity; the next post must grow it, and
// that growth fails. The post is undone: its copy freed (the leak check of
// a sanitizer build would see it otherwise) and its admission withdrawn.
TEST(PluginEventEntry, APostThatRunsOutOfMemoryLeavesNothingBehind) {
  RecordingBus bus;
  _EventParmsIn admitting = Event(VZ_KIND_1, kGatedClass, "admit", 6);
  admitting.admit = 1;
  ASSERT_EQ(Call(admitting).result, VZ_RESULT_DONE);
  for (std::size_t i = 1; i < EventQueue::kInitialRecords; ++i) {
    ASSERT_EQ(Call(Event(VZ_KIND_2, 0, "filler", 7)).result, VZ_RESULT_DONE);
  }

  FailNextNew(EventQueue::kInitialRecords * sizeof(_EventParmsIn));
  const Answer answer = Call(Event(VZ_KIND_1, kGatedClass, "gated", 6));
  EXPECT_TRUE(NewFailed());
  EXPECT_EQ(answer.returned, -1);
  EXPECT_EQ(answer.result, VZ_RESULT_NO_MEMORY);
  const std::vector<LogLine> reports = bus.LinesWith("ran out of memory");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, VZ_LEVEL_WARNING);
  EXPECT_NE(reports[0].text.find("module 00200000 kinds 0x1"),
            std::string::npos)
      << reports[0].text;

  // The source is no longer admitted; the queue takes posts again.
  EXPECT_EQ(Call(Event(VZ_KIND_1, kGatedClass, "gated", 6)).result,
            VZ_RESULT_NOT_ADMITTED);
  const Answer after = Call(Event(VZ_KIND_2, 0, "after", 6));
  EXPECT_EQ(after.returned, 0);
  EXPECT_EQ(after.result, VZ_RESULT_DONE);
}

// What a refused post gives back depends on why it was refused: an event
// lost to the queue takes its source's admission with it, while a stream
// post refused its reader slot (here: from a thread that is no carrier)
// ends that stream only, and the source stays admitted.
TEST(PluginEventEntry, ARefusedStreamPostKeepsItsSourceAdmitted) {
  RecordingBus bus;
  _EventParmsIn admitting = Event(VZ_KIND_1, kGatedClass, "admit", 6);
  admitting.admit = 1;
  ASSERT_EQ(Call(admitting).result, VZ_RESULT_DONE);
  _EventParmsIn onStream = Event(VZ_KIND_1, kGatedClass, "stream", 7);
  onStream.stream = 3;
  EXPECT_EQ(Call(onStream).result, VZ_RESULT_REFUSED);
  EXPECT_EQ(Call(Event(VZ_KIND_1, kGatedClass, "gated", 6)).result,
            VZ_RESULT_DONE);
}

TEST(PluginEventEntry, AnOperationThatRunsOutOfMemoryAnswersMinusOne) {
  RecordingBus bus;
  _EventParmsIn cancel = Event(VZ_KINDS_CANCEL, 0, nullptr, 0);
  cancel.source = 0;
  cancel.stream = 7;
  FailNextNew();
  const Answer answer = Call(cancel);
  EXPECT_TRUE(NewFailed());
  EXPECT_EQ(answer.returned, -1);
  EXPECT_EQ(answer.result, VZ_RESULT_NO_MEMORY);
  EXPECT_EQ(bus.LinesWith("ran out of memory").size(), 1u);
  const Answer again = Call(cancel);
  EXPECT_EQ(again.returned, 0);
  EXPECT_EQ(again.result, VZ_RESULT_DONE);
}

}  // namespace
}  // namespace vz::vztest

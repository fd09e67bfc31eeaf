/*
 * Follows a core line through Logger: formatted and cut, recorded by the sink, then handed to the
 * forwarder unless it is a debug line. The LoggerTest fixture attaches a FakeForwarder before each
 * test and detaches it afterwards; the last two tests build their own Logger because attaching and
 * detaching is what they check. Log calls ForwardLog on the logging thread, so FakeForwarder needs
 * no lock here, while SlowForwarder is watched from a second thread and uses atomics.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/log_message.h"
#include "log/recording_log_sink.h"

using namespace vz;

namespace {

// What the forwarder saw; the text is copied while the call lasts, as the
// core's queue does.
class FakeForwarder : public LogForwarder {
 public:
  void ForwardLog(const _EventParmsIn& event) override {
    ++calls;
    // Copies the block but not the text: `seen.data` points into the stack buffer of Log and must
    // not be read once the call is over. Tests read `data` instead.
    seen = event;
    const char* text = static_cast<const char*>(event.data);
    data.assign(text, text + event.length);
  }
  int calls = 0;
  _EventParmsIn seen{};
  std::vector<char> data;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_.AttachForwarder(&forwarder_); }
  // Detaching comes before the members are destroyed, so the logger never holds a pointer to a
  // dead forwarder.
  void TearDown() override { logger_.DetachForwarder(); }

  RecordingLogSink sink_;
  Logger logger_{sink_};
  FakeForwarder forwarder_;
};

TEST_F(LoggerTest, WritesTheSinkThenForwardsTheLogEvent) {
  logger_.Log(VZ_LEVEL_WARNING, "n=%d %s", 7, "x");
  const std::vector<LogLine> lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].module, VZ_CORE_MODULE_ID);
  EXPECT_EQ(lines[0].level, VZ_LEVEL_WARNING);
  EXPECT_EQ(lines[0].text, "n=7 x");

  ASSERT_EQ(forwarder_.calls, 1);
  EXPECT_EQ(std::string(forwarder_.data.data()), "n=7 x");
  _EventParmsIn expected;
  // The comparison below is by memcmp, so padding bytes have to be zero too.
  std::memset(&expected, 0, sizeof expected);
  expected.size = sizeof(_EventParmsIn);
  expected.version = 1;
  // Five characters of "n=7 x" plus the NUL.
  expected.length = 6;
  // Taken from the event itself, as the address of the buffer in Log cannot be known here; the
  // text is checked above.
  expected.data = forwarder_.seen.data;
  expected.source = VZ_CORE_MODULE_ID;
  expected.kinds = 0x40;
  expected.class_ = 0x01000002u;
  expected.level = VZ_LEVEL_WARNING;
  EXPECT_EQ(std::memcmp(&forwarder_.seen, &expected, sizeof expected), 0)
      << "every byte other than the named fields is zero";
}

TEST_F(LoggerTest, EveryLevelButDebugIsForwarded) {
  // Only a level equal to VZ_LEVEL_DEBUG is held back: -1 and INT32_MIN are forwarded like the
  // rest. The sink gets all of them.
  const struct {
    int32_t level;
    bool forwarded;
  } cases[] = {{VZ_LEVEL_DEBUG, false},
               {VZ_LEVEL_INFO, true},
               {VZ_LEVEL_CRITICAL, true},
               {-1, true},
               {101, true},
               {INT32_MIN, true}};
  for (const auto& c : cases) {
    forwarder_.calls = 0;
    logger_.Log(c.level, "%s", "t");
    EXPECT_EQ(forwarder_.calls, c.forwarded ? 1 : 0) << "level " << c.level;
    if (c.forwarded) {
      EXPECT_EQ(forwarder_.seen.level, c.level);
    }
    EXPECT_EQ(sink_.Lines().back().level, c.level) << "level " << c.level;
  }
}

TEST_F(LoggerTest, CutsLongTextsTo511Characters) {
  // Around the capacity of 512: 511 characters and the NUL just fit, and 512 lose one. For 5000,
  // vsnprintf returns the uncut length, so Log has to clamp it to report 512 bytes.
  const struct {
    std::size_t given;
    std::size_t kept;
  } cases[] = {{0, 0},     {510, 510}, {511, 511},
               {512, 511}, {600, 511}, {5000, 511}};
  for (const auto& c : cases) {
    std::string text(c.given, 'a');
    logger_.Log(VZ_LEVEL_INFO, "%s", text.c_str());
    ASSERT_EQ(forwarder_.seen.length, c.kept + 1) << c.given << " characters";
    ASSERT_EQ(forwarder_.data.size(), c.kept + 1);
    EXPECT_EQ(forwarder_.data.back(), '\0');
    EXPECT_EQ(std::string(forwarder_.data.data()), std::string(c.kept, 'a'));
    EXPECT_EQ(sink_.Lines().back().text, std::string(c.kept, 'a'));
  }
}

TEST_F(LoggerTest, PercentInArgumentsIsKept) {
  logger_.Log(VZ_LEVEL_CRITICAL, "%s", "50% done %s %d");
  EXPECT_EQ(std::string(forwarder_.data.data()), "50% done %s %d");
  EXPECT_EQ(sink_.Lines().back().text, "50% done %s %d");
}

TEST(Logger, LinesWithoutAForwarderStillReachTheSink) {
  RecordingLogSink sink;
  Logger logger(sink);
  logger.Log(VZ_LEVEL_WARNING, "before %d", 1);
  FakeForwarder forwarder;
  logger.AttachForwarder(&forwarder);
  logger.Log(VZ_LEVEL_WARNING, "while %d", 2);
  logger.DetachForwarder();
  logger.Log(VZ_LEVEL_WARNING, "after %d", 3);
  // Only the middle line came while the forwarder was attached; the sink has all three.
  EXPECT_EQ(forwarder.calls, 1);
  EXPECT_EQ(std::string(forwarder.data.data()), "while 2");
  ASSERT_EQ(sink.Lines().size(), 3u);
  EXPECT_EQ(sink.Lines()[2].text, "after 3");
}

// A forwarder that takes its time: DetachForwarder must not return while a
// thread is still inside it, or its owner would be freed under the call.
class SlowForwarder : public LogForwarder {
 public:
  void ForwardLog(const _EventParmsIn&) override {
    inside.store(true);
    // Long enough for DetachForwarder to meet the forward in progress, and well below kDetachWait,
    // so no line about a late forward is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done.store(true);
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> done{false};
};

TEST(Logger, DetachWaitsForTheForwardInProgress) {
  RecordingLogSink sink;
  Logger logger(sink);
  SlowForwarder forwarder;
  logger.AttachForwarder(&forwarder);
  std::thread poster([&] { logger.Log(VZ_LEVEL_INFO, "slow"); });
  while (!forwarder.inside.load()) std::this_thread::yield();
  // Called only once `inside` is set, when the forward is already counted; earlier, the detach
  // could win and the forwarder would never be entered.
  logger.DetachForwarder();
  EXPECT_TRUE(forwarder.done.load());
  poster.join();
}

}  // namespace

/*
 * Runs LogMessage against a fake plugin entry that keeps the event, the result block and the text
 * bytes in one file-wide record, then compares that record with what the arguments should give.
 * The fixture clears the record before each LogMessage test, so call counts start at zero.
 * IsLogEvent is checked apart from it, on events built by hand.
 */
#include "log/log_message.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the fake entry saw; the text is copied while the call lasts, as the
// core's queue does.
struct Seen {
  int calls = 0;
  _EventParmsIn event{};
  _EventParmsOut result{};
  std::vector<char> data;
};

Seen seen;

int32_t FakeEntry(_EventParmsIn* in, _EventParmsOut* out) {
  ++seen.calls;
  seen.event = *in;
  seen.result = *out;
  const char* text = static_cast<const char*>(in->data);
  // `length` counts the NUL, so the copy is a C string that the tests can still read once the
  // caller's stack buffer is gone.
  seen.data.assign(text, text + in->length);
  out->result = 99;  // ignored by the caller
  return -1;
}

class LogMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { seen = Seen{}; }
};

TEST_F(LogMessageTest, BuildsTheLogEvent) {
  LogMessage(0x00123456u, FakeEntry, 50, "n=%d %s", 7, "x");
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(std::string(seen.data.data()), "n=7 x");

  _EventParmsIn expected;
  // The memcmp below looks at every byte, any padding included, so the whole block is zeroed
  // before the named fields are set.
  std::memset(&expected, 0, sizeof expected);
  expected.size = sizeof(_EventParmsIn);
  expected.version = 1;
  // "n=7 x" is five characters, and the NUL makes six.
  expected.length = 6;
  // The address of LogMessage's own buffer can't be known here, so it is taken over from the
  // event; it is only compared, not read.
  expected.data = seen.event.data;
  expected.source = 0x00123456u;
  expected.kinds = 0x40;
  expected.class_ = 0x01000002u;
  expected.level = 50;
  EXPECT_EQ(std::memcmp(&seen.event, &expected, sizeof expected), 0)
      << "every byte other than the named fields is zero";

  EXPECT_EQ(seen.result.size, 12u);
  EXPECT_EQ(seen.result.version, 1u);
  EXPECT_EQ(seen.result.result, 0);
}

// The extreme values show that nothing is clamped or changes sign on the way: module 0xFFFFFFFF
// and level INT32_MIN must arrive as given.
TEST_F(LogMessageTest, LevelAndSourceTravelUnchanged) {
  const struct {
    uint32_t module;
    int32_t level;
  } cases[] = {
      {VZ_CORE_MODULE_ID, 0}, {1, -1}, {0xFFFFFFFFu, 101}, {7, INT32_MIN}};
  for (const auto& c : cases) {
    LogMessage(c.module, FakeEntry, c.level, "%s", "t");
    EXPECT_EQ(seen.event.source, c.module);
    EXPECT_EQ(seen.event.level, c.level);
  }
}

// With a capacity of 512, a text of 511 characters is the longest that fits beside its NUL and 512
// is the first to be cut: 600 given yields a length of 512, of which 511 are text.
TEST_F(LogMessageTest, CutsLongTextsTo511Characters) {
  const struct {
    std::size_t given;
    std::size_t kept;
  } cases[] = {{0, 0},     {510, 510}, {511, 511},
               {512, 511}, {600, 511}, {5000, 511}};
  for (const auto& c : cases) {
    std::string text(c.given, 'a');
    LogMessage(1, FakeEntry, 25, "%s", text.c_str());
    ASSERT_EQ(seen.event.length, c.kept + 1) << c.given << " characters";
    ASSERT_EQ(seen.data.size(), c.kept + 1);
    EXPECT_EQ(seen.data.back(), '\0');
    EXPECT_EQ(std::string(seen.data.data()), std::string(c.kept, 'a'));
  }
}

TEST_F(LogMessageTest, PercentInArgumentsIsKept) {
  // The percent signs arrive in an argument, so they are plain text; a second formatting pass
  // would look for arguments that don't exist.
  LogMessage(1, FakeEntry, 100, "%s", "50% done %s %d");
  EXPECT_EQ(std::string(seen.data.data()), "50% done %s %d");
}

TEST_F(LogMessageTest, NullEntryDoesNotExpandTheFormat) {
  // Expanding would read through the bogus pointer.
  const char* bogus = reinterpret_cast<const char*>(16);
  LogMessage(1, nullptr, 25, "%s", bogus);
  EXPECT_EQ(seen.calls, 0);
}

// The kind and class are tested as bits, not for equality: kinds 0x41 passes because 0x40 is set,
// while class 0x01000001 fails because bit 0x2 is clear.
TEST(IsLogEvent, NeedsSourceLogKindAndLogClass) {
  const struct {
    uint32_t source, kinds, class_;
    bool log;
  } cases[] = {
      {1, 0x40, 0x01000002u, true},  {1, 0x41, 0x00000002u, true},
      {1, 0xFFFFFFFFu, 0x2u, true},  {0, 0x40, 0x01000002u, false},
      {1, 0x20, 0x01000002u, false}, {1, 0x40, 0x01000001u, false},
      {1, 0x40, 0x01000000u, false},
  };
  for (const auto& c : cases) {
    _EventParmsIn event{};
    event.source = c.source;
    event.kinds = c.kinds;
    event.class_ = c.class_;
    EXPECT_EQ(IsLogEvent(event), c.log)
        << std::hex << c.source << " " << c.kinds << " " << c.class_;
  }
}

}  // namespace

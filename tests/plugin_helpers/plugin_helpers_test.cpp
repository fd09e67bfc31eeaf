// The C++ layer of the plugin helpers: the context as a class, and Guard,
// which keeps exceptions inside an entry point.
#include <gtest/gtest.h>
#include <vuzozor/plugin.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// In C++ too the description has external linkage under its fixed name;
// lists may be empty.
VZ_PLUGIN_DESCRIPTION("cxx", "1", "", VZ_POSTS(), VZ_TAKES());

namespace {

// Drives the C++ plugin wrapper with RecordingEntry in place of the core's event entry, so that
// what a plugin logs ends up in lines. The fixture empties lines and loads plugin_ before each
// test; the tests then compare return values, parameter blocks and recorded lines. Plugins without
// a successful Load are the counterpart: they must refuse or stay silent.
struct Line {
  int32_t level;
  std::string text;
};
std::vector<Line> lines;

int32_t RecordingEntry(_EventParmsIn* in, _EventParmsOut* out) {
  // The text is read up to its NUL and copied, so it stays valid after the call; events of other
  // kinds are answered with DONE but not stored.
  if (in->kinds == VZ_KIND_LOG) {
    lines.push_back({in->level, static_cast<const char*>(in->data)});
  }
  out->result = VZ_RESULT_DONE;
  return 0;
}

class PluginHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    _LoadParmsIn in{};
    in.eventEntry = RecordingEntry;
    // A fatal failure here makes gtest skip the test body, so no test runs on an unloaded plugin_.
    ASSERT_EQ(plugin_.Load(&in, &info_, 0x00220000u), VZ_RESULT_DONE);
  }

  vuzozor::Plugin plugin_;
  _LoadParmsOut info_{};
};

TEST_F(PluginHelpersTest, LoadKeepsTheEntryAndWritesTheIdentifier) {
  EXPECT_TRUE(plugin_.loaded());
  EXPECT_EQ(info_.pluginId, 0x00220000u);
  vuzozor::Plugin other;
  _LoadParmsIn noEntry{};
  // noEntry is zeroed, so its eventEntry is null and Load has to refuse it.
  EXPECT_EQ(other.Load(&noEntry, &info_, 0x00230000u), VZ_RESULT_REFUSED);
  EXPECT_FALSE(other.loaded());
  EXPECT_EQ(other.Log(VZ_LEVEL_INFO, "never"), VZ_RESULT_REFUSED);
  EXPECT_TRUE(lines.empty());
}

TEST_F(PluginHelpersTest, GuardReturnsTheBodysResultOrLogsTheException) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this pointer; those that only throw spell out int32_t, as
    // they would otherwise deduce void.
    int32_t (*body)();
    int32_t expected;
    const char* line;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"result", [] { return 7; }, 7, nullptr},
      {"runtime_error",
       []() -> int32_t { throw std::runtime_error("disk on fire"); },
       vuzozor::Plugin::kEntryException, "Write: exception: disk on fire"},
      {"bad_alloc", []() -> int32_t { throw std::bad_alloc(); },
       vuzozor::Plugin::kEntryException, "Write: exception: std::bad_alloc"},
      {"int", []() -> int32_t { throw 42; }, vuzozor::Plugin::kEntryException,
       "Write: exception of a type not derived from std::exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    EXPECT_EQ(plugin_.Guard("Write", c.body), c.expected);
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Fatal, because lines[0] is read next.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, VZ_LEVEL_WARNING);
      EXPECT_EQ(lines[0].text, c.line);
    }
  }
}

TEST_F(PluginHelpersTest, GuardLogsAtTheLevelGivenAndNotBeforeLoad) {
  EXPECT_EQ(plugin_.Guard(
                "Close", []() -> int32_t { throw std::logic_error("x"); },
                VZ_LEVEL_CRITICAL),
            -1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, VZ_LEVEL_CRITICAL);

  lines.clear();
  vuzozor::Plugin unloaded;
  EXPECT_EQ(
      unloaded.Guard("Load", []() -> int32_t { throw std::logic_error("x"); }),
      -1);
  EXPECT_TRUE(lines.empty());
}

TEST_F(PluginHelpersTest, KeepOverloadsSetKeepOnlyForABlock) {
  char block[1];
  _WriteParmsIn write{};
  _WriteParmsOut written{};
  EXPECT_EQ(vuzozor::Keep(write, written), nullptr);
  EXPECT_EQ(written.keep, 0u);
  write.data = block;
  EXPECT_EQ(vuzozor::Keep(write, written), block);
  EXPECT_EQ(written.keep, 1u);

  _IoctlParmsIn document{};
  _IoctlParmsOut answer{};
  document.code = VZ_IOCTL_PACKET;  // a packet is never the plugin's to keep
  document.data = block;
  // The packet case goes first, while keep is still 0, so a 1 here could only come from this call.
  EXPECT_EQ(vuzozor::Keep(document, answer), nullptr);
  EXPECT_EQ(answer.keep, 0u);
  document.code = VZ_IOCTL_CONFIG;
  EXPECT_EQ(vuzozor::Keep(document, answer), block);
  EXPECT_EQ(answer.keep, 1u);
}

// Bit 24 becomes bit 25 here and bit 23 in the next assertion, while 0x10 stays in place:
// 0x01000010 gives 0x02000010 and 0x00800010.
static_assert(vuzozor::DeliveryMatch(VZ_CLASS_DOCUMENT) == 0x02000010u,
              "class bits 24..30 move up one place");
static_assert(vuzozor::DirectMatch(VZ_CLASS_DOCUMENT) == 0x00800010u,
              "class bits 24..31 move down one place");

TEST(PluginDescription, EmptyListsCountZero) {
  const vz_plugin_description& description = VZ_DESCRIPTION_SYMBOL;
  EXPECT_EQ(description.size, sizeof description);
  EXPECT_EQ(description.postCount, 0u);
  EXPECT_EQ(description.takeCount, 0u);
  EXPECT_STREQ(description.name, "cxx");
}

}  // namespace

// Plugins and the pointer width. Every field of every block a plugin
// receives is read from the raw bytes the probe recorded, at the offsets of
// the published interface written out as numbers, not taken from the
// header's structures: the 32-bit ones where pointers are 4 bytes wide,
// natural alignment with 8-byte pointers otherwise. The core, the probe and
// this test share one build, so they share the pointer width; a plugin built
// for the other width is refused by the loader.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

constexpr bool kPointers32 = sizeof(void*) == 4;
constexpr int kPointer = -1;  // a field as wide as a pointer
constexpr uint64_t kNonNull = ~0ull;

struct Field {
  const char* call;  // probe/entry[/data]
  bool out;          // in the out-block
  uint32_t at32, at64;
  int width;  // bytes, or kPointer
  uint64_t value32, value64;
};

// One block of the published interface per group of rows; size first.
const Field kFields[] = {
    {"a/Load", false, 0, 0, 4, 16, 24},
    {"a/Load", false, 4, 4, 4, 3, 3},
    {"a/Load", false, 8, 8, kPointer, kNonNull, kNonNull},    // coreHandle
    {"a/Load", false, 12, 16, kPointer, kNonNull, kNonNull},  // eventEntry
    {"a/Load", true, 0, 0, 4, 64, 64},
    {"a/Load", true, 4, 4, 4, 1, 1},
    {"a/Open", false, 0, 0, 4, 20, 20},
    {"a/Open", true, 0, 0, 4, 16, 16},
    {"a/Close", false, 0, 0, 4, 12, 12},
    {"a/Close", true, 0, 0, 4, 12, 12},
    {"a/Unload", false, 0, 0, 4, 8, 8},
    {"a/Unload", true, 0, 0, 4, 12, 12},
    // The worker's IOCTL: code 1, a descriptor without data.
    {"a/Worker", false, 0, 0, 4, 28, 32},
    {"a/Worker", false, 4, 4, 4, 1, 1},
    {"a/Worker", false, 8, 8, 4, 1, 1},
    {"a/Worker", false, 12, 12, 4, 8, 8},
    {"a/Worker", false, 16, 16, 4, 1, 1},
    {"a/Worker", false, 20, 20, 4, 0, 0},
    {"a/Worker", false, 24, 24, kPointer, 0, 0},
    {"a/Worker", true, 0, 0, 4, 28, 28},
    {"a/Worker", true, 8, 8, 4, 1, 1},
    {"a/Worker", true, 20, 20, 4, 8, 8},
    {"a/Worker", true, 24, 24, 4, 1, 1},
    // A configuration document: IOCTL code 2 with data.
    {"b/Ioctl/cfg", false, 0, 0, 4, 28, 32},
    {"b/Ioctl/cfg", false, 8, 8, 4, 2, 2},
    {"b/Ioctl/cfg", false, 12, 12, 4, 16, 16},
    {"b/Ioctl/cfg", false, 16, 16, 4, 1, 1},
    {"b/Ioctl/cfg", false, 20, 20, 4, 3, 3},
    {"b/Ioctl/cfg", false, 24, 24, kPointer, kNonNull, kNonNull},
    {"b/Ioctl/cfg", true, 0, 0, 4, 28, 28},
    {"b/Ioctl/cfg", true, 8, 8, 4, 2, 2},
    {"b/Ioctl/cfg", true, 20, 20, 4, 8, 8},
    // The reader thread's Read and a direct request's carrier Read.
    {"a/Reader", false, 0, 0, 4, 28, 40},
    {"a/Reader", false, 12, 12, 1, 1, 1},
    {"a/Reader", false, 16, 16, 4, 0, 0},
    {"a/Reader", false, 20, 24, kPointer, 0, 0},
    {"a/Reader", false, 24, 32, 4, 0, 0},
    {"a/Reader", true, 0, 0, 4, 20, 20},
    {"a/Read/abc", false, 0, 0, 4, 28, 40},
    {"a/Read/abc", false, 12, 12, 1, 1, 1},
    {"a/Read/abc", false, 16, 16, 4, 3, 3},
    {"a/Read/abc", false, 20, 24, kPointer, kNonNull, kNonNull},
    {"a/Read/abc", false, 24, 32, 4, 9, 9},
    // Write: the event's words, then the record's bytes after class_, which
    // the probe set to their own offsets in the record.
    {"a/Write/hello", false, 0, 0, 4, 192, 200},
    {"a/Write/hello", false, 4, 4, 4, 1, 1},
    {"a/Write/hello", false, 16, 16, 4, 5, 5},
    {"a/Write/hello", false, 20, 24, kPointer, kNonNull, kNonNull},
    {"a/Write/hello", false, 24, 32, 4, 0x10, 0x10},
    {"a/Write/hello", false, 28, 36, 4, 0, 0},
    {"a/Write/hello", false, 32, 40, 4, 4, 4},
    {"a/Write/hello", false, 36, 44, 4, 0, 0},
    {"a/Write/hello", false, 40, 48, 1, 32, 40},
    {"a/Write/hello", false, 48, 56, 4, 0x11223344, 0x11223344},
    {"a/Write/hello", false, 58, 66, 1, 1, 1},
    {"a/Write/hello", false, 191, 199, 1, 183, 191},
    {"a/Write/hello", true, 0, 0, 4, 24, 24},
    {"a/Write/hello", true, 4, 4, 4, 1, 1},
};

// Little-endian value of `width` bytes at byte `at` of a hex dump; nullopt
// when the dump is shorter.
std::optional<uint64_t> ValueAt(const std::string& hex, uint32_t at,
                                int width) {
  if (hex.size() < 2 * (at + width)) return std::nullopt;
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | std::stoul(hex.substr(2 * (at + i), 2), nullptr, 16);
  }
  return value;
}

class PluginWordSize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox_ = new CoreSandbox;
    sandbox_->AddProbe(
        "a.so",
        "id 0x10\nworker 1\nreader 1\nevents 1\n"
        "on Open post fill=1 level=0x11223344 admit=1 4 0 hello\n"
        "on Open direct stream=9 4 0 abc\n"
        "on Open post 0x100 0 cfg\n");
    sandbox_->AddProbe("b.so", "id 0x20\n");
    status_ = RunCore(*sandbox_);
  }
  static void TearDownTestSuite() { delete sandbox_; }

  // The call named "probe/entry[/data]".
  static std::optional<ProbeCall> Call(const std::string& name) {
    const std::size_t slash = name.find('/');
    const std::size_t data = name.find('/', slash + 1);
    const std::vector<std::string> log =
        ProbeLog(*sandbox_, name.substr(0, slash) + ".so");
    const std::string entry = name.substr(slash + 1, data - slash - 1);
    if (data != std::string::npos) {
      return CallWithData(log, entry, name.substr(data + 1));
    }
    std::vector<ProbeCall> calls = CallsOf(log, entry);
    if (calls.size() != 1) return std::nullopt;
    return calls[0];
  }

  static CoreSandbox* sandbox_;
  static int status_;
};

CoreSandbox* PluginWordSize::sandbox_ = nullptr;
int PluginWordSize::status_ = -1;

TEST_F(PluginWordSize, EveryFieldIsAtItsPublishedOffset) {
  ASSERT_EQ(status_, 0);
  for (const Field& f : kFields) {
    const uint32_t at = kPointers32 ? f.at32 : f.at64;
    const int width = f.width == kPointer ? int{sizeof(void*)} : f.width;
    const uint64_t expected = kPointers32 ? f.value32 : f.value64;
    SCOPED_TRACE(std::string(f.call) + (f.out ? " out" : " in") + " at " +
                 std::to_string(at));
    std::optional<ProbeCall> call = Call(f.call);
    ASSERT_TRUE(call);
    const std::string& hex = f.out ? call->out : call->in;
    // The probe records exactly the bytes its own build says the block has.
    if (at == 0) {
      EXPECT_EQ(hex.size() / 2, expected);
    }
    std::optional<uint64_t> value = ValueAt(hex, at, width);
    ASSERT_TRUE(value);
    if (expected == kNonNull) {
      EXPECT_NE(*value, 0u);
    } else {
      EXPECT_EQ(*value, expected);
    }
  }
}

TEST(PluginOfTheOtherWordSize, IsRefusedWithTheLoadersTextAndReported) {
  CoreSandbox sandbox;
  std::filesystem::copy_file(SiblingOfProbe("other_width_plugin.so"),
                             sandbox.pluginsDir() + "/other.so");
  sandbox.AddProbe("a.so", "id 0x10\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0);

  const std::string elfClass =
      std::string("wrong ELF class: ELFCLASS") + (kPointers32 ? "64" : "32");
  std::vector<std::string> lines =
      LinesWith(output, "Core: Failed to load plugin 'other.so': ");
  ASSERT_EQ(lines.size(), 1u) << output;
  EXPECT_NE(lines[0].find(elfClass), std::string::npos) << lines[0];
  const std::string report =
      sandbox.ReadFile(sandbox.workDir() + "/plugins.xml");
  EXPECT_NE(report.find("Name=\"other.so\""), std::string::npos) << report;
  EXPECT_NE(report.find(elfClass), std::string::npos) << report;
  EXPECT_EQ(CallOrder(sandbox, "Open"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vz::vztest

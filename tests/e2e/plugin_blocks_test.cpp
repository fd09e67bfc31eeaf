// The parameter blocks every entry point receives: the size and version
// words the core writes, the fields it fills, and zero in every other byte.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// The whole block is cleared, padding included, because the tests compare blocks byte by byte; a
// test then sets just the fields it expects to be non-zero. Version 1 is the default, and Load
// overrides it with 3.
template <typename Block>
Block Zeroed() {
  Block block;
  std::memset(&block, 0, sizeof block);
  block.size = sizeof block;
  block.version = 1;
  return block;
}

// The published size in a 32-bit build, the natural-alignment one in 64-bit.
constexpr uint32_t SizeFor(uint32_t size32, uint32_t size64) {
  return sizeof(void*) == 4 ? size32 : size64;
}

template <typename Block>
std::string HexOfBlock(const Block& block) {
  return HexOf(&block, sizeof block);
}

// The one call of `entry` in `log`.
ProbeCall OnlyCall(const std::vector<std::string>& log, const char* entry) {
  // A function that returns a value cannot use ASSERT, so a wrong count is recorded and the run
  // goes on. With no call at all an empty ProbeCall comes back, which avoids indexing an empty
  // vector and lets the caller's comparisons fail in turn.
  std::vector<ProbeCall> calls = CallsOf(log, entry);
  EXPECT_EQ(calls.size(), 1u) << entry;
  return calls.empty() ? ProbeCall{} : calls[0];
}

// One core run serves all the tests here: they only read the logs it left in the sandbox, so they
// can run in any order. The sandbox must outlive the last of them.
class PluginBlocks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox_ = new CoreSandbox;
    // a.so gets every entry point: the worker and reader threads, a direct
    // request (carrier Read), its own event (Write). b.so gets a's
    // configuration document (IOCTL code 2).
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

  // A fatal failure in SetUp keeps the test body from running, so after a failed run each test
  // reports the exit status instead of picking through incomplete logs.
  void SetUp() override { ASSERT_EQ(status_, 0); }

  static std::vector<std::string> Log(const char* name) {
    return ProbeLog(*sandbox_, name);
  }

  static CoreSandbox* sandbox_;
  static int status_;
};

CoreSandbox* PluginBlocks::sandbox_ = nullptr;
// Not a success value, so SetUp fails unless RunCore has stored a result.
int PluginBlocks::status_ = -1;

TEST_F(PluginBlocks, Load) {
  ProbeCall call = OnlyCall(Log("a.so"), "Load");
  _LoadParmsIn in = call.In<_LoadParmsIn>();
  EXPECT_NE(in.coreHandle, nullptr);
  EXPECT_NE(in.eventEntry, nullptr);
  _LoadParmsIn expected = Zeroed<_LoadParmsIn>();
  expected.version = 3;
  // Both pointers differ from run to run, so they are taken from the received block once checked
  // for null. The comparison below then proves every other byte.
  expected.coreHandle = in.coreHandle;
  expected.eventEntry = in.eventEntry;
  EXPECT_EQ(call.in, HexOfBlock(expected));
  EXPECT_EQ(expected.size, SizeFor(16, 24));
  EXPECT_EQ(call.out, HexOfBlock(Zeroed<_LoadParmsOut>()));
  EXPECT_TRUE(call.main);
}

TEST_F(PluginBlocks, OpenCloseUnload) {
  std::vector<std::string> log = Log("a.so");
  ProbeCall open = OnlyCall(log, "Open");
  EXPECT_EQ(open.in, HexOfBlock(Zeroed<_OpenParmsIn>()));
  EXPECT_EQ(open.out, HexOfBlock(Zeroed<_OpenParmsOut>()));
  ProbeCall close = OnlyCall(log, "Close");
  EXPECT_EQ(close.in, HexOfBlock(Zeroed<_CloseParmsIn>()));
  EXPECT_EQ(close.out, HexOfBlock(Zeroed<_CloseParmsOut>()));
  ProbeCall unload = OnlyCall(log, "Unload");
  EXPECT_EQ(unload.in, HexOfBlock(Zeroed<_UnloadParmsIn>()));
  EXPECT_EQ(unload.out, HexOfBlock(Zeroed<_UnloadParmsOut>()));
  for (const ProbeCall& call : {open, close, unload}) {
    EXPECT_TRUE(call.main) << call.entry;
  }
}

TEST_F(PluginBlocks, WorkerIoctl) {
  ProbeCall call = OnlyCall(Log("a.so"), "Worker");
  _IoctlParmsIn in = Zeroed<_IoctlParmsIn>();
  in.code = VZ_IOCTL_WORKER;
  in.descriptorSize = 8;
  in.descriptorVersion = 1;
  EXPECT_EQ(in.size, SizeFor(28, 32));
  EXPECT_EQ(call.in, HexOfBlock(in));
  _IoctlParmsOut out = Zeroed<_IoctlParmsOut>();
  out.code = VZ_IOCTL_WORKER;
  out.descriptorSize = 8;
  out.descriptorVersion = 1;
  EXPECT_EQ(call.out, HexOfBlock(out));
}

TEST_F(PluginBlocks, ReaderAndCarrierRead) {
  std::vector<std::string> log = Log("a.so");
  _ReadParmsIn in = Zeroed<_ReadParmsIn>();
  // Both kinds of Read carry this flag. The reader's call has nothing else set, so it must be
  // compared before the carrier's fields are added to the same block.
  in.flag = 1;
  EXPECT_EQ(in.size, SizeFor(28, 40));
  ProbeCall reader = OnlyCall(log, "Reader");
  EXPECT_EQ(reader.in, HexOfBlock(in));
  EXPECT_EQ(reader.out, HexOfBlock(Zeroed<_ReadParmsOut>()));

  ProbeCall carrier = OnlyCall(log, "Read");
  EXPECT_TRUE(CallWithData(log, "Read", "abc"));
  _ReadParmsIn request = carrier.In<_ReadParmsIn>();
  ASSERT_NE(request.data, nullptr);
  // The values come from the direct request in a's configuration: "abc" has 3 bytes and was sent
  // with stream=9. The data pointer is copied from the call, so the text itself is checked
  // separately through CallWithData.
  in.length = 3;
  in.data = request.data;
  in.stream = 9;
  EXPECT_EQ(carrier.in, HexOfBlock(in));
  EXPECT_EQ(carrier.out, HexOfBlock(Zeroed<_ReadParmsOut>()));
  EXPECT_FALSE(reader.main);
  EXPECT_FALSE(carrier.main);
  EXPECT_NE(reader.tid, carrier.tid);
}

TEST_F(PluginBlocks, WriteCarriesTheRecordAndItsUnreadBytes) {
  std::vector<std::string> log = Log("a.so");
  ProbeCall call = OnlyCall(log, "Write");
  _WriteParmsIn received = call.In<_WriteParmsIn>();
  ASSERT_NE(received.data, nullptr);

  // The event as the probe posted it (see FillUnread in the probe).
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  auto* eventBytes = reinterpret_cast<uint8_t*>(&event);
  // Each byte holds its own offset, cut to 8 bits, so a tail that arrives shifted or partly
  // cleared would not match. Level and admit are set after the loop, which would otherwise
  // overwrite them.
  for (std::size_t i = offsetof(_EventParmsIn, reserved32); i < sizeof event;
       ++i) {
    eventBytes[i] = static_cast<uint8_t>(i);
  }
  event.level = 0x11223344;
  event.admit = 1;

  _WriteParmsIn in = Zeroed<_WriteParmsIn>();
  EXPECT_EQ(in.size, SizeFor(192, 200));
  // "hello" has 5 bytes, was posted as kind 4, and came from a itself, whose identifier is 0x10.
  in.length = 5;
  in.data = received.data;
  in.source = 0x10;
  in.kinds = 4;
  // The event's tail, from reserved32 to its end, is expected unchanged from reserved40 on in the
  // Write block. Level and admit travel in it, which is why they are not set on their own here.
  std::memcpy(in.reserved40, event.reserved32,
              sizeof event - offsetof(_EventParmsIn, reserved32));
  std::memcpy(in.pad, received.pad, sizeof in.pad);  // no defined content
  EXPECT_EQ(call.in, HexOfBlock(in));
  EXPECT_EQ(received.level, 0x11223344);
  EXPECT_EQ(received.admit, 1);
  EXPECT_EQ(call.out, HexOfBlock(Zeroed<_WriteParmsOut>()));
  EXPECT_TRUE(CallWithData(log, "Write", "hello"));
  EXPECT_TRUE(call.main);
}

TEST_F(PluginBlocks, ConfigurationIoctl) {
  // b also gets the core's own documents; this is a's.
  std::optional<ProbeCall> found = CallWithData(Log("b.so"), "Ioctl", "cfg");
  // OnlyCall would not do for b, which gets several documents, so the call is picked by its data.
  // The check must be fatal because the result is dereferenced next.
  ASSERT_TRUE(found);
  const ProbeCall& call = *found;
  _IoctlParmsIn received = call.In<_IoctlParmsIn>();
  ASSERT_NE(received.data, nullptr);
  _IoctlParmsIn in = Zeroed<_IoctlParmsIn>();
  in.code = VZ_IOCTL_CONFIG;
  in.descriptorSize = 16;
  in.descriptorVersion = 1;
  in.length = 3;
  in.data = received.data;
  EXPECT_EQ(call.in, HexOfBlock(in));
  _IoctlParmsOut out = Zeroed<_IoctlParmsOut>();
  out.code = VZ_IOCTL_CONFIG;
  // The output descriptor is smaller than the input one here, 8 against 16, while the worker call
  // uses 8 for both.
  out.descriptorSize = 8;
  out.descriptorVersion = 1;
  EXPECT_EQ(call.out, HexOfBlock(out));
  EXPECT_TRUE(call.main);
}

}  // namespace
}  // namespace vz::vztest

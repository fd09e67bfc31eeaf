// Plugins that keep blocks and never give them back: at exit the core names
// each hold left, one line per holder and block, in address order, and
// nothing that was given back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

constexpr int kEvents = 40;

struct Hold {
  uintptr_t address;
  uint32_t holder;
};

std::string LeakLine(const Hold& hold) {
  char line[96];
  std::snprintf(line, sizeof line, "address %p leaked by plugin %08lX",
                reinterpret_cast<void*>(hold.address),
                static_cast<unsigned long>(hold.holder));
  return line;
}

// The blocks `name` kept: every `every`-th call of `entry` from the first,
// data blocks only (documents also come through IOCTL code 2).
void AddHolds(const CoreSandbox& sandbox, const std::string& name,
              uint32_t holder, const char* entry, int every,
              std::vector<Hold>& holds) {
  const std::vector<ProbeCall> calls = CallsOf(ProbeLog(sandbox, name), entry);
  for (std::size_t i = 0; i < calls.size(); i += every) {
    void* data = std::string(entry) == "Write"
                     ? calls[i].In<_WriteParmsIn>().data
                     : calls[i].In<_IoctlParmsIn>().data;
    ASSERT_NE(data, nullptr);
    holds.push_back({reinterpret_cast<uintptr_t>(data), holder});
  }
}

TEST(MisbehaveBlocks, EveryHoldLeftAtExitIsReportedOnceInAddressOrder) {
  CoreSandbox sandbox;
  std::string producer = "id 0x10\n";
  // Blocks of many sizes, so that their addresses do not follow their order.
  for (int i = 0; i < kEvents; ++i) {
    producer +=
        "on Open post 4 0 " +
        std::string(1 + i * 997 % 3000, static_cast<char>('a' + i % 26)) + "\n";
  }
  producer += "on Open post 0x100 0 document\n";
  sandbox.AddProbe("p.so", producer);
  // Kept for good: k1 every event and document, k2 every second event, k3
  // every document. k4 keeps everything too, but gives it all back at Close.
  sandbox.AddProbe("k1.so", "id 0xA1\nevents 1\nkeep 1\n");
  sandbox.AddProbe("k2.so", "id 0xA2\nevents 1\nkeep 2 Write\n");
  sandbox.AddProbe("k3.so", "id 0xA3\nkeep 1 Ioctl\n");
  sandbox.AddProbe("k4.so", "id 0xA4\nevents 1\nkeep 1\non Close release\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output, {.env = {LeakCheckOff()}}), 0);

  std::vector<Hold> holds;
  AddHolds(sandbox, "k1.so", 0xA1, "Write", 1, holds);
  AddHolds(sandbox, "k1.so", 0xA1, "Ioctl", 1, holds);
  AddHolds(sandbox, "k2.so", 0xA2, "Write", 2, holds);
  AddHolds(sandbox, "k3.so", 0xA3, "Ioctl", 1, holds);
  ASSERT_EQ(CallsOf(ProbeLog(sandbox, "k1.so"), "Write").size(),
            static_cast<std::size_t>(kEvents));
  // Holders of one block took their holds in list order: k1, k2, k3.
  std::stable_sort(holds.begin(), holds.end(),
                   [](const Hold& a, const Hold& b) {
                     return a.address != b.address ? a.address < b.address
                                                   : a.holder < b.holder;
                   });
  std::vector<std::string> expected;
  for (const Hold& hold : holds) expected.push_back(LeakLine(hold));

  std::vector<std::string> reported;
  for (const std::string& line : LinesWith(output, " leaked by plugin ")) {
    EXPECT_EQ(ColourOf(line), kLevel0Colour) << line;
    const std::size_t at = line.find("address ");
    reported.push_back(line.substr(at, line.find('\r') - at));
  }
  EXPECT_EQ(reported, expected);
  // What k4 kept and gave back is in nobody's line.
  EXPECT_TRUE(LinesWith(output, "leaked by plugin 000000A4").empty());
  EXPECT_NE(IndexStarting(ProbeLog(sandbox, "k4.so"), "release n="), -1);
}

// The next record the core sends, or "" after `timeout`.
std::string NextRecord(int fd, milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return "";
  std::string record(70000, '\0');
  const ssize_t n = recv(fd, record.data(), record.size(), 0);
  record.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return record;
}

// A send without a block is refused; the sends after it still go out.
TEST(MisbehaveBlocks, ASendWithoutABlockLeavesTheWriterWorking) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so",
                   "id 0x10\nworker 1\n"
                   "on Worker send before\n"
                   "on Worker send null 5\n"
                   "on Worker send after\n");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
  EXPECT_EQ(NextRecord(core.supervisor(), milliseconds(10000)), "before");
  EXPECT_EQ(NextRecord(core.supervisor(), milliseconds(10000)), "after");
  ASSERT_TRUE(SendToCore(core.supervisor(), SupervisorPacket(8, 0)));
  ASSERT_EQ(core.WaitExit(milliseconds(30000)), 0) << core.Errors();
  EXPECT_EQ(LinesStarting(ProbeLog(sandbox, "probe.so"), "send result="),
            (std::vector<std::string>{"send result=0", "send result=1",
                                      "send result=0"}));
  EXPECT_EQ(core.Errors(), "");
}

}  // namespace
}  // namespace vz::vztest

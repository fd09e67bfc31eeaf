// The example plugins in the real core: the echo plugin answers the
// supervisor from its reader thread, the console plugin prints what it hears
// on a terminal, the heartbeat plugin's beats reach it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/e2e/core_process.h"

namespace vz::vztest {
namespace {

void AddExample(const CoreSandbox& sandbox, const std::string& name) {
  std::filesystem::copy_file(std::string(VZ_TEST_EXAMPLES_DIR) + "/" + name,
                             sandbox.pluginsDir() + "/" + name);
}

std::string Packet(uint32_t type, uint32_t target, const std::string& payload) {
  const uint32_t header[4] = {static_cast<uint32_t>(16 + payload.size()),
                              target, type, 0};
  return std::string(reinterpret_cast<const char*>(header), sizeof header) +
         payload;
}

void Send(int fd, const std::string& record) {
  ASSERT_EQ(send(fd, record.data(), record.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(record.size()));
}

// The next block the core writes to the supervisor, or "" after `timeout`.
std::string Receive(int fd, milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return "";
  std::string block(65536, '\0');
  const ssize_t n = recv(fd, block.data(), block.size(), 0);
  block.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return block;
}

uint32_t Word(const std::string& block, int index) {
  uint32_t word = 0;
  if (block.size() >= 4u * (index + 1)) {
    std::memcpy(&word, block.data() + 4 * index, sizeof word);
  }
  return word;
}

const std::string kIdentity = Packet(7, 0,
                                     std::string("sup\0"
                                                 "4.5",
                                                 7));

TEST(EchoExample, AnswersEachPacketForItsPluginNumberInOrder) {
  CoreSandbox sandbox;
  AddExample(sandbox, "echo.so");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  const int supervisor = core.supervisor();
  // Sent before the identity, so the first packet reaches the plugin before
  // Open, while its reader thread does not run yet. Plugin number 0x022 has
  // no plugin: that packet is dropped.
  Send(supervisor, Packet(5, 0x01100000, "first"));
  Send(supervisor, Packet(5, 0x02200000, "for nobody"));
  Send(supervisor, kIdentity);
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  Send(supervisor, Packet(6, 0x011ABCDE, "second"));

  const std::string first = Receive(supervisor, kLongWait);
  const std::string second = Receive(supervisor, kLongWait);
  ASSERT_EQ(first.size(), 21u);
  EXPECT_EQ(Word(first, 0), 21u);
  EXPECT_EQ(Word(first, 1), 0x01100000u);
  EXPECT_EQ(Word(first, 2), 5u);
  EXPECT_EQ(Word(first, 3), 1u);  // the reply's number
  EXPECT_EQ(first.substr(16), "first");
  ASSERT_EQ(second.size(), 22u);
  EXPECT_EQ(Word(second, 1), 0x011ABCDEu);
  EXPECT_EQ(Word(second, 2), 6u);
  EXPECT_EQ(Word(second, 3), 2u);
  EXPECT_EQ(second.substr(16), "second");

  // Its Close makes the reader thread return, so the core stops cleanly.
  Send(supervisor, Packet(8, 0, ""));
  EXPECT_EQ(core.WaitExit(kLongWait), 0);
  const std::string output = core.Output();
  EXPECT_NE(output.find("echo: answered packet 1 (type 5, 21 bytes): first"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("echo: reader stopped after 2 replies"),
            std::string::npos)
      << output;
}

TEST(ConsoleExample, PrintsASummaryOfEachDocumentEventAndLogLine) {
  CoreSandbox sandbox;
  for (const char* name : {"console.so", "echo.so", "heartbeat.so"}) {
    AddExample(sandbox, name);
  }
  sandbox.WriteFile(sandbox.pluginsDir() + "/broken.so", "not a library\n");
  sandbox.WriteFile(
      sandbox.workDir() + "/product.xml",
      "<kDVR><Product Family=\"Testers\" Version=\"1.2.3\"/></kDVR>");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  Send(core.supervisor(), kIdentity);
  ASSERT_TRUE(core.WaitForOutput(
      "console: event from heartbeat (kind 0x004, class 0x00000100): beat 1",
      kLongWait))
      << core.Output();
  ASSERT_TRUE(
      core.WaitForOutput("console: memory: not throttling at ", kLongWait))
      << core.Output();

  Send(core.supervisor(), Packet(8, 0, ""));
  EXPECT_EQ(core.WaitExit(kLongWait), 0);
  const std::string output = core.Output();
  for (const char* line : {
           "console: report: 3 plugins loaded (console.so, echo.so, "
           "heartbeat.so), 1 failed, supervisor sup 4.5",
           "console: settings: Testers 1.2.3, memory throttling on",
           "console: log from core at level 25: successfully started core "
           "version 1.2.3",
           "console: log from heartbeat at level 25: heartbeat 1",
           "console: closed after ",
       }) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
}

}  // namespace
}  // namespace vz::vztest

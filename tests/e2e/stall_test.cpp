// Plugin calls that hold up the dispatch loop or the I/O thread are reported.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// The tag of the plugin with `id` in the last statistics document that the
// probe `reader` received, or "".
std::string PluginInStatistics(const CoreSandbox& sandbox,
                               const std::string& reader, uint32_t id) {
  std::string last;
  // The closing quote is part of the search text, so an ID cannot match a longer one that begins
  // with the same digits: 0x20000 looks for 131072 in quotes, never 1310720.
  const std::string start = "<Plugin ID=\"" + std::to_string(id) + "\"";
  for (const std::string& line :
       LinesStarting(ProbeLog(sandbox, reader), "Write-data ")) {
    const std::string text = FromHex(line.substr(std::strlen("Write-data ")));
    const std::size_t at = text.find(start);
    // Later log lines overwrite earlier ones, so the newest document that lists the plugin wins;
    // one without it leaves the previous tag in place. The cut stops before the closing bracket,
    // which keeps only the attributes.
    if (at != std::string::npos)
      last = text.substr(at, text.find('>', at) - at);
  }
  return last;
}

TEST(Stall, ADispatchCallRunningPastFiveSecondsIsReportedAndSoIsItsReturn) {
  CoreSandbox sandbox;
  sandbox.WriteFile(sandbox.workDir() + "/core.xml",
                    "<kDVR><Statistics IntervalMs=\"1000\"/></kDVR>");
  // The event posted here is what wakes b-slow.so: its Write then sleeps 6.5 seconds, long enough
  // to pass the five-second mark and still be running when the first line is awaited.
  sandbox.AddProbe("a-poster.so", "id 0x10000\non Open post 0x4 0 wake\n");
  sandbox.AddProbe("b-slow.so", "id 0x20000\nevents 1\non Write sleep 6500\n");
  sandbox.AddProbe("c-stats.so", "id 0x30000\nevents 1\nmask 3 0x02000020\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("plugin b-slow.so Write has been running for ",
                                 kLongWait));
  ASSERT_TRUE(core.WaitForOutput(
      "plugin b-slow.so Write returned after 6 seconds", kLongWait));
  // The statistics count it once, in the documents built after its return.
  EXPECT_TRUE(Eventually([&] {
    return PluginInStatistics(sandbox, "c-stats.so", 0x20000)
               .find(" Stalls=\"1\" ") != std::string::npos;
  })) << PluginInStatistics(sandbox, "c-stats.so", 0x20000);
  EXPECT_EQ(core.Stop(), 0);
  const std::vector<std::string> running =
      LinesWith(core.Output(), "has been running");
  // One line for the whole call, although it runs on for over a second after the report.
  ASSERT_EQ(running.size(), 1u);
  // Six is accepted too, since the report may come late in a call of 6.5 seconds.
  EXPECT_TRUE(running[0].find("for 5 seconds") != std::string::npos ||
              running[0].find("for 6 seconds") != std::string::npos)
      << running[0];
  EXPECT_NE(running[0].find("\x1b[33m"), std::string::npos);
}

TEST(Stall, ASlowForwardIsReportedWhenItReturns) {
  CoreSandbox sandbox;
  sandbox.WriteFile(sandbox.workDir() + "/core.xml",
                    "<kDVR><Statistics IntervalMs=\"1000\"/></kDVR>");
  // 5500 ms is past the five-second mark, and the report gives it as 5 whole seconds.
  sandbox.AddProbe("slow.so", "id 0x10000\non Ioctl sleep 5500\n");
  sandbox.AddProbe("stats.so", "id 0x30000\nevents 1\nmask 3 0x02000020\n");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  // The first number is the packet's length in bytes: 22 is this 16-byte header plus the six
  // letters appended below, and 16 is a header alone.
  uint32_t identity[4] = {22, 0, 7, 0};
  uint32_t packet[4] = {16, 0x00100000, 5, 0};
  std::string record(reinterpret_cast<char*>(identity), 16);
  record += "rodere";
  record.append(reinterpret_cast<char*>(packet), 16);
  // Both packets go out in one send. With MSG_NOSIGNAL a closed peer makes the call fail here,
  // where SIGPIPE would end the test program.
  ASSERT_EQ(send(core.supervisor(), record.data(), record.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(record.size()));
  ASSERT_TRUE(
      core.WaitForOutput("plugin slow.so ipc ioctl took 5 seconds", kLongWait));
  // Stalls: the packet's call, and on the dispatch loop the two
  // configuration documents' IOCTLs, which sleep as long.
  EXPECT_TRUE(Eventually([&] {
    // The tag is fetched once per try, so both counts are read from the same document.
    const std::string slow = PluginInStatistics(sandbox, "stats.so", 0x10000);
    return slow.find(" Stalls=\"3\" ") != std::string::npos &&
           slow.find(" PacketsForwarded=\"1\" ") != std::string::npos;
  })) << PluginInStatistics(sandbox, "stats.so", 0x10000);
  EXPECT_EQ(core.Stop(), 0);
}

}  // namespace
}  // namespace vz::vztest

// What crosses the plugin boundary against its rules: C++ exceptions out of
// entry points, and calls of the entry from a thread that outlives the bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/faults/fault_session.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

TEST(PluginBoundary, AnExceptionOutOfAnEntryPointIsLoggedAndTheCallFails) {
  CoreSandbox sandbox;
  // Configuration documents reach every plugin's IOCTL at start-up.
  sandbox.AddProbe("ioctl.so", "id 0x10\non Ioctl throw in ioctl\n");
  sandbox.AddProbe("load.so", "id 0x11\non Load throw in load\n");
  sandbox.AddProbe("open.so", "id 0x12\non Open throw in open\n");
  sandbox.AddProbe("read.so",
                   "id 0x13\nreader 1\non Reader throw in reader\n"
                   "on Read throw in carrier\n");
  sandbox.AddProbe("s.so",
                   "id 0x14\non Open post 2 0 event\n"
                   "on Open direct stream=1 4 0 request\n");
  sandbox.AddProbe(
      "shut.so",
      "id 0x15\non Close throw in close\non Unload throw in unload\n");
  sandbox.AddProbe("worker.so",
                   "id 0x16\nworker 1\non Worker throw in worker\n");
  sandbox.AddProbe("write.so", "id 0x17\nevents 1\non Write throw in write\n");
  // After write.so in the list: gets the event the Write before it threw on.
  sandbox.AddProbe("x.so", "id 0x18\nevents 1\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0) << output;

  struct Case {
    const char* plugin;
    const char* entry;
    const char* what;
    bool once;  // false: the call may come more than once
  };
  const Case cases[] = {
      {"ioctl.so", "IOCTL", "in ioctl", false},
      {"load.so", "Load", "in load", true},
      {"open.so", "Open", "in open", true},
      {"read.so", "reader Read", "in reader", true},
      {"read.so", "Read", "in carrier", true},
      {"shut.so", "Close", "in close", true},
      {"shut.so", "Unload", "in unload", true},
      {"worker.so", "worker IOCTL", "in worker", true},
      {"write.so", "Write", "in write", true},
  };
  for (const Case& c : cases) {
    const std::string line = std::string("plugin ") + c.plugin + " " + c.entry +
                             " threw an exception (" + c.what +
                             "); the call counts as failed";
    const std::vector<std::string> lines = LinesWith(output, line);
    ASSERT_FALSE(lines.empty()) << line << "\n" << output;
    if (c.once) {
      EXPECT_EQ(lines.size(), 1u) << line << "\n" << output;
    }
    EXPECT_EQ(ColourOf(lines[0]), kLevel100Colour) << lines[0];
  }
  // A Load that threw is refused as a failing one: nothing else is called.
  EXPECT_EQ(ProbeLog(sandbox, "load.so").size(), 1u);
  EXPECT_NE(IndexOf(CallOrder(sandbox, "Unload"), "open"), -1);
  EXPECT_EQ(CallOrder(sandbox, "Load").size(), 9u);
  EXPECT_NE(
      IndexStarting(ProbeLog(sandbox, "x.so"), "Write-data " + HexOf("event")),
      -1);
  // An Open that threw is reported as a failed one, with code -1.
  const std::string report =
      FileText(sandbox.workDir() + "/plugins.xml").value_or("");
  const std::size_t open = report.find("\"open.so\"");
  ASSERT_NE(open, std::string::npos) << report;
  EXPECT_NE(report.find("OpenCode=\"-1\"", open), std::string::npos) << report;
}

TEST(PluginBoundary, APacketCallThatThrowsIsLoggedAndTheChannelGoesOn) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so", "id 0x01230005\non Ioctl throw in ioctl\n");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  const std::string first = SupervisorPacket(5, 0x12300000, "first");
  const std::string second = SupervisorPacket(5, 0x12300000, "second");
  ASSERT_TRUE(SendToCore(core.supervisor(), first));
  ASSERT_TRUE(SendToCore(core.supervisor(), second));
  ASSERT_TRUE(WaitForFileText(sandbox.pluginsDir() + "/probe.so.log",
                              HexOf(second), kLongWait));
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Output();

  EXPECT_EQ(ForwardedPackets(sandbox, "probe.so"),
            (std::vector<std::string>{HexOf(first), HexOf(second)}));
  // Both within a second: one line, which counts the first.
  const std::vector<std::string> lines = LinesWith(
      core.Output(),
      "plugin probe.so ipc IOCTL threw an exception (in ioctl); the call "
      "counts as failed (1 packets since the last line)");
  EXPECT_EQ(lines.size(), 1u) << core.Output();
}

TEST(PluginBoundary, AThreadThatCallsTheEntryPastTheBusIsRefusedNotCrashed) {
  // A refused plugin's thread runs on to the end of the process and calls
  // the core all the while, through shut-down and after it.
  for (int run = 0; run < 3; ++run) {
    CoreSandbox sandbox;
    sandbox.AddProbe("refused.so",
                     "id 0x30\nresult Load 3 0\non Load spin calls\n");
    sandbox.AddProbe("a.so", "id 0x10\n");
    std::string output;
    ASSERT_EQ(RunCore(sandbox, &output), 0) << output;
    EXPECT_EQ(CallOrder(sandbox, "Unload"), (std::vector<std::string>{"a"}));
  }
}

}  // namespace
}  // namespace vz::vztest

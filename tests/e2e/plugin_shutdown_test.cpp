// Closing, joining and unloading the plugins, and the final leak report.
#include <gtest/gtest.h>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Names = std::vector<std::string>;

TEST(PluginShutdown, ClosedAndUnloadedByDescendingUnsignedCloseKey) {
  CoreSandbox sandbox;
  // The close key is the sixth subscription word.
  sandbox.AddProbe("a-one.so", "id 0x10\nmask 6 1\n");
  sandbox.AddProbe("b-top.so", "id 0x20\nmask 6 0x80000000\n");
  sandbox.AddProbe("c-five.so", "id 0x30\nmask 6 5\nresult Close 0 7\n");
  sandbox.AddProbe("d-five.so", "id 0x40\nmask 6 5\nresult Unload 2 0\n");
  sandbox.AddProbe("e-zero.so", "id 0x50\nresult Close -1 0\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0);

  const Names order{"b-top", "c-five", "d-five", "a-one", "e-zero"};
  EXPECT_EQ(CallOrder(sandbox, "Close"), order);
  EXPECT_EQ(CallOrder(sandbox, "Unload"), order);
  // Every Close comes before the first Unload.
  Names calls;
  for (const std::string& line : Journal(sandbox)) {
    std::string entry = line.substr(line.find(' ') + 1);
    entry = entry.substr(0, entry.find(' '));
    if (entry == "Close" || entry == "Unload") calls.push_back(entry);
  }
  EXPECT_EQ(calls, (Names{"Close", "Close", "Close", "Close", "Close", "Unload",
                          "Unload", "Unload", "Unload", "Unload"}));

  // Failures are logged at level 0 and change nothing else.
  for (const char* text : {"plugin c-five.so close returned 0 error 7",
                           "plugin e-zero.so close returned -1 error 0",
                           "plugin d-five.so unload returned 2 error 0"}) {
    std::vector<std::string> lines = LinesWith(output, text);
    ASSERT_EQ(lines.size(), 1u) << text << "\n" << output;
    EXPECT_EQ(ColourOf(lines[0]), kLevel0Colour);
  }
  EXPECT_EQ(LinesWith(output, " returned ").size(), 3u) << output;
}

TEST(PluginShutdown, OnlyTheResidentPluginStaysMappedAfterUnload) {
  CoreSandbox sandbox;
  // Unloaded in this order; the last one looks for the other two.
  sandbox.AddProbe("resident.so", "id 0x470000\nmask 6 3\n");
  sandbox.AddProbe("plain.so", "id 0x10\nmask 6 2\n");
  sandbox.AddProbe("last.so",
                   "id 0x20\nmask 6 1\n"
                   "on Unload mapped resident.so\n"
                   "on Unload mapped plain.so\n");
  ASSERT_EQ(RunCore(sandbox), 0);

  EXPECT_EQ(CallOrder(sandbox, "Unload"), (Names{"resident", "plain", "last"}));
  std::vector<std::string> log = ProbeLog(sandbox, "last.so");
  EXPECT_NE(IndexOf(log, "mapped resident.so=1"), -1);
  EXPECT_NE(IndexOf(log, "mapped plain.so=0"), -1);
}

}  // namespace
}  // namespace vz::vztest

// Finding, ordering, loading and refusing plugins.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Names = std::vector<std::string>;

TEST(PluginLoad,
     QorlanFirstThenPluginsByteOrderThenProtectedHeadPluginOpensFirst) {
  CoreSandbox sandbox;
  sandbox.AddProbe("b.so", "id 0x20\n");
  sandbox.AddProbe("a.so", "id 0x10\n");
  sandbox.AddProbe("B.so", "id 0x25\n");  // 'B' < 'a'
  sandbox.AddProbe("head.so", "id 0x60000\n");
  sandbox.AddProbe("c.so", "id 0x40\n", true);
  sandbox.AddProbe("in-qorlan.so", "id 0x50\n", true);
  ASSERT_EQ(RunCore(sandbox), 0);

  EXPECT_EQ(CallOrder(sandbox, "Load"),
            (Names{"in-qorlan", "B", "a", "b", "head", "c"}));
  // The plugin with identifier 0x60000 heads the list, however late it
  // loaded; the list order is that of Open and, with equal close keys, of
  // Close and Unload.
  const Names listOrder{"head", "in-qorlan", "B", "a", "b", "c"};
  EXPECT_EQ(CallOrder(sandbox, "Open"), listOrder);
  EXPECT_EQ(CallOrder(sandbox, "Close"), listOrder);
  EXPECT_EQ(CallOrder(sandbox, "Unload"), listOrder);
}

// Expects exactly one console line with `text`, of the given colour.
void ExpectOneLine(const std::string& output, const std::string& text,
                   int colour) {
  std::vector<std::string> lines = LinesWith(output, text);
  ASSERT_EQ(lines.size(), 1u) << text << "\n" << output;
  EXPECT_EQ(ColourOf(lines[0]), colour) << lines[0];
}

TEST(PluginLoad, EveryRejectionIsReportedAndNothingOfTheRejectedIsCalledAgain) {
  CoreSandbox sandbox;
  sandbox.AddProbe("a.so", "id 0x10\n");
  sandbox.AddProbe("dup.so", "id 0x10\nworker 1\n");
  sandbox.AddProbe("core.so", "id 0x80000000\n");
  // Identifier 0 would turn each of its calls into a direct request.
  sandbox.AddProbe("zero.so", "id 0\nworker 1\n");
  sandbox.AddProbe("rc.so", "id 0x30\nworker 1\nresult Load 3 0\n");
  sandbox.AddProbe("err.so", "id 0x31\nworker 1\nresult Load 0 7\n");
  std::filesystem::copy_file(NoLoadPluginPath(),
                             sandbox.pluginsDir() + "/noload.so");
  sandbox.WriteFile(sandbox.pluginsDir() + "/text.so", "not a library\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0);

  ExpectOneLine(output, "plugin dup.so ID 0x00000010 already loaded",
                kLevel50Colour);
  ExpectOneLine(output, "plugin core.so ID 0x80000000 already loaded",
                kLevel50Colour);
  ExpectOneLine(output, "plugin zero.so ID 0x00000000 is reserved",
                kLevel50Colour);
  ExpectOneLine(output, "plugin rc.so load returned 3 error 0",
                kLevel100Colour);
  ExpectOneLine(output, "plugin err.so load returned 0 error 7",
                kLevel100Colour);
  ExpectOneLine(output,
                "Core: Failed to load plugin: noload.so (missing symbol)",
                kLevel100Colour);
  // The loader's text names the file by its full path.
  const std::string notElf = "Core: Failed to load plugin 'text.so': /";
  ExpectOneLine(output, notElf, kLevel100Colour);
  for (const std::string& line : LinesWith(output, notElf)) {
    EXPECT_NE(line.find("/bin/plugins/text.so: ", notElf.size()),
              std::string::npos)
        << line;
  }
  // "Loaded" means opened by the loader, before any check.
  for (const char* name : {"a", "dup", "core", "zero", "rc", "err", "noload"}) {
    ExpectOneLine(output, std::string("Core: Loaded plugin: ") + name + ".so",
                  kLevel0Colour);
  }
  EXPECT_TRUE(LinesWith(output, "Core: Loaded plugin: text.so").empty());

  // A rejected plugin got its Load and nothing else: no worker thread, no
  // Open, no Close, no Unload.
  for (const char* name : {"dup.so", "core.so", "zero.so", "rc.so", "err.so"}) {
    std::vector<std::string> log = ProbeLog(sandbox, name);
    ASSERT_EQ(log.size(), 1u) << name;
    EXPECT_TRUE(StartsWith(log[0], "Load ")) << name;
  }
  EXPECT_EQ(CallOrder(sandbox, "Unload"), Names{"a"});
}

TEST(PluginLoad, MissingEntryPointsAreNamedAtLoadAndNeverCalled) {
  CoreSandbox sandbox;
  std::filesystem::copy_file(BarePluginPath(),
                             sandbox.pluginsDir() + "/bare.so");
  // Gives the bare plugin an event, a direct request and a configuration
  // document, the three things it cannot take.
  sandbox.AddProbe("probe.so",
                   "id 0x10\nevents 1\n"
                   "on Open post 4 0 event\n"
                   "on Open direct stream=3 4 0 request\n"
                   "on Open post 0x100 0 document\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0);

  ExpectOneLine(output,
                "plugin bare.so asks for a worker thread but has no IOCTL",
                kLevel50Colour);
  ExpectOneLine(output,
                "plugin bare.so asks for a reader thread but has no Read",
                kLevel50Colour);
  ExpectOneLine(output, "plugin bare.so asks for events but has no Write",
                kLevel50Colour);
  EXPECT_EQ(LinesWith(output, "asks for").size(), 3u) << output;
  // The core went on as usual around it.
  std::vector<std::string> log = ProbeLog(sandbox, "probe.so");
  EXPECT_NE(IndexOf(log, "Write-data " + HexOf("event")), -1);
  EXPECT_EQ(CallsOf(log, "Unload").size(), 1u);
}

}  // namespace
}  // namespace vz::vztest

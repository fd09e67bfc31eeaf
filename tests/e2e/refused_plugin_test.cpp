// Plugins refused after their Load ran, whose Load started a thread that
// keeps running the library's code: the core must keep those libraries
// mapped, or the thread runs into unmapped code and takes the core down.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

TEST(RefusedPlugin, WhoseLoadStartedAThreadStaysMappedAndTheCoreRunsOn) {
  CoreSandbox sandbox;
  // The same plugin in both directories: the protected copy is refused.
  sandbox.AddProbe("dup.so", "id 0x10\n");
  sandbox.AddProbe("dup.so", "id 0x10\non Load spin\n", true);
  sandbox.AddProbe("core.so", "id 0x80000000\non Load spin\n");
  sandbox.AddProbe("rc.so", "id 0x30\non Load spin\nresult Load 3 0\n");
  sandbox.AddProbe("err.so", "id 0x31\non Load spin\nresult Load 0 7\n");
  std::filesystem::copy_file(NoLoadPluginPath(),
                             sandbox.pluginsDir() + "/noload.so");
  // Loaded last in each directory, they look at their refused siblings.
  const char kLooker[] =
      "on Open mapped core.so\non Open mapped rc.so\non Open mapped err.so\n"
      "on Open mapped noload.so\non Open mapped dup.so\n";
  sandbox.AddProbe("z.so", std::string("id 0x50\n") + kLooker);
  sandbox.AddProbe("z.so", std::string("id 0x51\n") + kLooker, true);
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0) << output;

  // Reported as before.
  EXPECT_EQ(
      LinesWith(output, "plugin dup.so ID 0x00000010 already loaded").size(),
      1u)
      << output;
  EXPECT_EQ(
      LinesWith(output, "plugin core.so ID 0x80000000 already loaded").size(),
      1u)
      << output;
  EXPECT_EQ(LinesWith(output, "plugin rc.so load returned 3 error 0").size(),
            1u)
      << output;
  EXPECT_EQ(LinesWith(output, "plugin err.so load returned 0 error 7").size(),
            1u)
      << output;

  // Every library whose Load ran is still mapped; one refused before its
  // Load is not.
  const std::vector<std::string> looked = ProbeLog(sandbox, "z.so");
  for (const char* line : {"mapped core.so=1", "mapped rc.so=1",
                           "mapped err.so=1", "mapped noload.so=0"}) {
    EXPECT_NE(IndexOf(looked, line), -1) << line;
  }
  EXPECT_NE(IndexOf(ProbeLog(sandbox, "z.so", true), "mapped dup.so=1"), -1);

  // The refused got their Load and nothing else; the accepted were unloaded.
  for (const char* name : {"core.so", "rc.so", "err.so"}) {
    EXPECT_EQ(ProbeLog(sandbox, name).size(), 1u) << name;
  }
  EXPECT_EQ(ProbeLog(sandbox, "dup.so", true).size(), 1u);
  EXPECT_EQ(CallOrder(sandbox, "Unload"),
            (std::vector<std::string>{"dup", "z", "z"}));
}

}  // namespace
}  // namespace vz::vztest

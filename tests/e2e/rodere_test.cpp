// rodere, the supervisor program, driving the real core.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/e2e/core_process.h"

namespace vztest {
namespace {

// rodere beside the sandbox's core, where it looks for it.
std::string InstallRodere(const CoreSandbox& sandbox) {
  const std::string path = sandbox.root() + "/bin/rodere";
  std::filesystem::copy_file(VZ_TEST_RODERE, path);
  std::filesystem::copy_file(VZ_TEST_SENDER_PLUGIN,
                             sandbox.pluginsDir() + "/sender.so");
  return path;
}

TEST(Rodere, HelpNamesEveryOption) {
  CoreSandbox sandbox;
  CoreProcess rodere(sandbox,
                     {.args = {"--help"}, .binary = InstallRodere(sandbox)});
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0);
  for (const char* option :
       {"--core", "--name", "--identity-version", "--no-identity", "--send",
        "--packets", "--delay", "--stop-after", "--close-after", "--quiet",
        "--help"}) {
    EXPECT_NE(rodere.Output().find(option), std::string::npos) << option;
  }
}

TEST(Rodere, SendsPacketsPrintsBlocksAndStops) {
  CoreSandbox sandbox;
  sandbox.WriteFile("packets",
                    "# type target payload\n5 0x00300000 send 1 20\n");
  CoreProcess rodere(
      sandbox, {.terminal = true,
                .args = {"--name", "sup", "--identity-version", "4.2", "--send",
                         "5:0x00300000:send 2 16", "--packets",
                         sandbox.root() + "/packets", "--delay", "200",
                         "--stop-after", "1.5"},
                .binary = InstallRodere(sandbox)});
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0);
  const std::string output = rodere.Output();
  EXPECT_EQ(LinesWith(output, "rodere: block of 16 bytes").size(), 2u)
      << output;
  EXPECT_EQ(LinesWith(output, "rodere: block of 20 bytes").size(), 1u)
      << output;
  EXPECT_NE(output.find("stopping core version"), std::string::npos);
  EXPECT_NE(
      sandbox.ReadFile(sandbox.workDir() + "/plugins.xml")
          .find("<Library Name=\"rodere\" Filename=\"sup\" Version=\"4.2\" />"),
      std::string::npos);
}

TEST(Rodere, CtrlCStopsTheCoreCleanly) {
  CoreSandbox sandbox;
  CoreProcess rodere(sandbox,
                     {.terminal = true, .binary = InstallRodere(sandbox)});
  ASSERT_TRUE(rodere.WaitForOutput("successfully started", kLongWait));
  // What a terminal does on Ctrl-C: SIGINT to the whole foreground group.
  kill(-rodere.pid(), SIGINT);
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0);
  EXPECT_EQ(LinesWith(rodere.Output(), "stopping core version").size(), 1u);
}

TEST(Rodere, RefusesABadPacketArgument) {
  CoreSandbox sandbox;
  CoreProcess rodere(
      sandbox, {.args = {"--send", "five"}, .binary = InstallRodere(sandbox)});
  EXPECT_EQ(rodere.WaitExit(kLongWait), 2);
  EXPECT_NE(rodere.Errors().find("bad packet"), std::string::npos);
}

}  // namespace
}  // namespace vztest

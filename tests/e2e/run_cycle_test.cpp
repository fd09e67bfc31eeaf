// The process as a whole: command line, start, stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/version.h"
#include "tests/e2e/core_process.h"

namespace vz::vztest {
namespace {

namespace fs = std::filesystem;

const char kStarted[] = "successfully started core version " VZ_VERSION_TEXT;
const char kStopping[] = "stopping core version " VZ_VERSION_TEXT "...";

// The probe's life-cycle calls (Load, Open, Close, Unload) in the order it
// recorded them.
std::vector<std::string> LifeCycle(const std::string& log) {
  static const std::set<std::string> kLifeCycle = {"Load", "Open", "Close",
                                                   "Unload"};
  std::vector<std::string> calls;
  // A line that contains " main=" has a space, so find cannot fail here. A line that begins "Open
  // main=" gives "Open".
  for (const std::string& line : LinesWith(log, " main=")) {
    std::string entry = line.substr(0, line.find(' '));
    // Other recorded calls are dropped but repeats are kept, so a second Load makes the comparison
    // in a test fail.
    if (kLifeCycle.count(entry) != 0) calls.push_back(entry);
  }
  return calls;
}

// Bare names, without descending into subdirectories. The set makes the comparison independent of
// the order in which the directory is read.
std::set<std::string> Entries(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(RunCycle, HelpIsShownWithoutBuildingTheCore) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"-hx"}, {"--help"}, {"-x", "-hq", "7"}};
  for (const auto& args : cases) {
    CoreSandbox sandbox;
    const std::string probe = sandbox.AddProbe("probe.so", "id 0x100\n");
    CoreProcess core(sandbox, {.terminal = true, .args = args});
    ASSERT_EQ(core.WaitExit(kStepWait), 0) << args[0];
    EXPECT_EQ(core.Errors(), "core version " VZ_VERSION_TEXT "\nUsage: " +
                                 sandbox.binary() + " <pipe>\n")
        << args[0];
    EXPECT_EQ(core.Output(), "") << args[0];
    EXPECT_FALSE(fs::exists(probe + ".log")) << "a plugin was loaded";
    EXPECT_TRUE(fs::is_empty(sandbox.workDir())) << args[0];
    EXPECT_EQ(
        Entries(sandbox.root() + "/bin"),
        (std::set<std::string>{"vuzozor", "plugins", "protected-plugins"}));
  }
}

// The version, and a command line the core refuses: no core is built, no
// plugin loaded, no file written, here or in the working folder.
TEST(RunCycle, VersionAndRefusedCommandLinesStartNoCore) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;    // standard output
    std::string error;  // first line of standard error, after the program
  } cases[] = {
      {{"--version"}, 0, "core version " VZ_VERSION_TEXT "\n", ""},
      {{"-v"}, 2, "", ": unknown option '-v'\n"},
      {{"--bogus", "3"}, 2, "", ": unknown option '--bogus'\n"},
      {{"abc"}, 2, "", ": 'abc' is not a descriptor number\n"},
      {{"-1"}, 2, "", ": unknown option '-1'\n"},
      {{"12abc"}, 2, "", ": '12abc' is not a descriptor number\n"},
      // 2^32 + 3, which a wrapping conversion took as descriptor 3.
      {{"4294967299"}, 2, "", ": '4294967299' is not a descriptor number\n"},
      {{"99"}, 2, "", ": descriptor 99 is not open\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CoreSandbox sandbox;
    const std::string probe = sandbox.AddProbe("probe.so", "id 0x100\n");
    CoreProcess core(sandbox, {.args = c.args});
    ASSERT_EQ(core.WaitExit(kStepWait), c.status);
    EXPECT_EQ(core.Output(), c.out);
    const std::string usage =
        "core version " VZ_VERSION_TEXT "\nUsage: " + sandbox.binary() +
        " <pipe>\n";
    EXPECT_EQ(core.Errors(),
              c.error.empty() ? "" : sandbox.binary() + c.error + usage);
    EXPECT_FALSE(fs::exists(probe + ".log")) << "a plugin was loaded";
    EXPECT_TRUE(fs::is_empty(sandbox.workDir()));
    EXPECT_EQ(
        Entries(sandbox.root() + "/bin"),
        (std::set<std::string>{"vuzozor", "plugins", "protected-plugins"}));
  }
}

// Descriptor 0 is open (on /dev/null): the core takes it as its pipe, and
// the -h after it is not looked at.
TEST(RunCycle, HelpAfterThePipeNumberIsNotExamined) {
  CoreSandbox sandbox;
  CoreProcess core(sandbox, {.terminal = true, .args = {"0", "-h"}});
  EXPECT_EQ(core.WaitExit(kStepWait), 2);
  EXPECT_EQ(core.Errors(), "failed to initialize core\n");
  EXPECT_NE(core.Output().find("failed to open ipc pipe"), std::string::npos);
}

TEST(RunCycle, StartsAndStopsOnEachStopSignal) {
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) {
    CoreSandbox sandbox;
    const std::string probe = sandbox.AddProbe("probe.so", "id 0x100\n");
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput(kStarted, kStepWait)) << core.Output();
    EXPECT_TRUE(SignalUntilStopping(core, signal)) << "signal " << signal;
    EXPECT_EQ(core.WaitExit(kStepWait), 0) << "signal " << signal;
    const std::string output = core.Output();
    EXPECT_EQ(LinesWith(output, kStopping).size(), 1u) << output;
    // A missing message gives npos, the largest value, which would pass as "later". The count
    // above has already ruled that out.
    EXPECT_GT(output.find(kStopping), output.find(kStarted));
    EXPECT_EQ(LifeCycle(sandbox.ReadFile(probe + ".log")),
              (std::vector<std::string>{"Load", "Open", "Close", "Unload"}))
        << "signal " << signal;
    EXPECT_EQ(core.Errors(), "");
  }
}

// Signals stay caught until the shut-down ends: a second one at once, and a
// third while the plugins are being closed (the probe's Close takes long
// enough for both to arrive in time), change nothing.
TEST(RunCycle, LaterSigtermsAreIgnoredUntilShutDownEnds) {
  CoreSandbox sandbox;
  // The log action comes before the sleep, so "closing" appears while Close is still running and
  // is the cue for the third signal.
  const std::string probe = sandbox.AddProbe(
      "probe.so", "id 0x100\non Close log 25 closing\non Close sleep 1500\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStepWait));
  core.Signal(SIGTERM);
  ASSERT_TRUE(SignalUntilStopping(core, SIGTERM));
  ASSERT_TRUE(core.WaitForOutput("closing", kStepWait)) << core.Output();
  core.Signal(SIGTERM);
  // Status 0 shows that the core finished by itself; the default action of SIGTERM would have
  // killed it with no exit status of its own.
  EXPECT_EQ(core.WaitExit(kStepWait), 0);
  const std::string output = core.Output();
  EXPECT_EQ(LinesWith(output, kStarted).size(), 1u) << output;
  EXPECT_EQ(LinesWith(output, kStopping).size(), 1u) << output;
  EXPECT_LT(output.find(kStopping), output.find("closing"));
  EXPECT_EQ(LifeCycle(sandbox.ReadFile(probe + ".log")),
            (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
}

// A stop during start-up does not cut it short: the core starts fully, then
// stops at once.
TEST(RunCycle, SigtermDuringPluginLoadingStartsThenStops) {
  CoreSandbox sandbox;
  // As Load logs first and then sleeps, the signal sent after "loading" arrives while the plugin
  // is still being loaded.
  const std::string probe = sandbox.AddProbe(
      "probe.so", "id 0x100\non Load log 25 loading\non Load sleep 1500\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("loading", kStepWait)) << core.Output();
  EXPECT_TRUE(SignalUntilStopping(core, SIGTERM)) << core.Output();
  EXPECT_EQ(core.WaitExit(kStepWait), 0) << core.Output();
  const std::string output = core.Output();
  // Must precede the comparisons: without a start message find returns npos, and the next check
  // would pass.
  ASSERT_NE(output.find(kStarted), std::string::npos) << output;
  EXPECT_GT(output.find(kStarted), output.find("loading"));
  EXPECT_GT(output.find(kStopping), output.find(kStarted));
  EXPECT_EQ(LifeCycle(sandbox.ReadFile(probe + ".log")),
            (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
}

// Executed through a descriptor of an unlinked file, the core cannot name
// its own executable.
TEST(RunCycle, ExecutableWithoutPathExitsWithStatusOne) {
  CoreSandbox sandbox;
  const std::string probe = sandbox.AddProbe("probe.so", "id 0x100\n");
  int fd = open(sandbox.binary().c_str(), O_RDONLY);  // inherited by the core
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(sandbox.binary().c_str()), 0);
  {
    CoreProcess core(
        sandbox,
        {.terminal = true, .binary = "/proc/self/fd/" + std::to_string(fd)});
    EXPECT_EQ(core.WaitExit(kStepWait), 1);
    EXPECT_EQ(core.Errors(),
              "failed to find canonical path: No such file or directory\n");
    EXPECT_EQ(core.Output(), "");
  }
  close(fd);
  EXPECT_FALSE(fs::exists(probe + ".log"));
}

}  // namespace
}  // namespace vz::vztest

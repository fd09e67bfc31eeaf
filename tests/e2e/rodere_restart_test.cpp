// rodere --restart: the core started again after an exit nobody asked for,
// and every exit logged with its status or signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/e2e/rodere_run.h"

namespace vz::vztest {
namespace {

// rodere's children, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  // This lists the children of the main thread only, whose thread ID equals the process ID. A
  // child that has ended but was not yet reaped is still listed. If the file cannot be opened, the
  // loop below reads nothing and the result is empty, the same as for no children.
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" +
                     std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; file >> child;) children.push_back(child);
  return children;
}

// The one child of rodere, once there is one; -1 if none came.
pid_t CoreOf(CoreProcess& rodere) {
  // Stays -1 unless a poll below finds exactly one child, so callers check for a value above 0
  // before they send a signal: kill() with -1 would reach every process it may signal.
  pid_t core = -1;
  Eventually([&] {
    const std::vector<pid_t> children = ChildrenOf(rodere.pid());
    if (children.size() != 1) return false;
    core = children[0];
    return true;
  });
  return core;
}

// Counts lines, not occurrences: a line that holds the needle twice counts once.
std::size_t Count(const std::string& text, const std::string& needle) {
  return LinesWith(text, needle).size();
}

// A plugin that crashes the core whenever the supervisor asks; rodere asks
// after each start, so each run ends the same way until the limit.
TEST(RodereRestart, ACrashingPluginIsRestartedUntilTheLimit) {
  CoreSandbox sandbox;
  std::filesystem::copy_file(VZ_TEST_CRASH_PLUGIN,
                             sandbox.pluginsDir() + "/crashy.so");
  // A limit of 2 allows two restarts after the first start, so three runs in all; the counts of 3
  // below follow from that.
  CoreProcess rodere(
      sandbox, {.args = {"--restart", "--restart-limit", "2", "--delay", "500",
                         "--send", "5:0x00400000:crash"},
                .binary = InstallRodere(sandbox)});
  // The exact status depends on how the crash ends the core, by signal or by a sanitizer's exit,
  // so the test only asks that it is neither 0 nor -1, which WaitExit gives when the process has
  // not ended in time.
  const int status = rodere.WaitExit(kSlowWait);
  const std::string output = rodere.Output();
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(status, -1) << output;
  EXPECT_EQ(Count(output, "rodere: started the core (pid "), 3u) << output;
  EXPECT_EQ(Count(output, "successfully started core version"), 3u);
  // Killed by SIGSEGV, or, under a sanitizer, its report's exit status.
  std::size_t unexpected = 0;
  // Each line adds at most one, whichever of the two wordings it has. An ordinary "exited with
  // status" line lacks "unexpectedly" and adds nothing.
  for (const std::string& line : LinesWith(output, "rodere: the core (pid ")) {
    unexpected +=
        line.find(") was killed unexpectedly by ") != std::string::npos ||
        line.find(") exited unexpectedly with ") != std::string::npos;
  }
  EXPECT_EQ(unexpected, 3u) << output;
  // The wait doubles from one restart to the next: 1 s, then 2 s.
  EXPECT_EQ(Count(output,
                  "rodere: restarting the core in 1 s (restart 1 of "
                  "at most 2 within 600 s)"),
            1u);
  EXPECT_EQ(Count(output,
                  "rodere: restarting the core in 2 s (restart 2 of "
                  "at most 2 within 600 s)"),
            1u);
  // The third unexpected end is the first to exceed the limit of 2, so it brings this line in
  // place of a third restart.
  EXPECT_EQ(Count(output,
                  "rodere: giving up: the core ended unexpectedly more than 2 "
                  "times within 600 s"),
            1u)
      << output;
  // Each exit is followed by the report the core left, naming the plugin.
  EXPECT_EQ(
      Count(output, "rodere: the core's crash report: crash: signal SIGSEGV"),
      3u)
      << output;
  for (const std::string& line :
       LinesWith(output, "rodere: the core's crash report: crash: signal")) {
    EXPECT_NE(line.find("in plugin 'crashy.so'"), std::string::npos) << line;
  }
}

TEST(RodereRestart, AKilledCoreIsRestartedAndAStopIsNot) {
  CoreSandbox sandbox;
  CoreProcess rodere(sandbox,
                     {.args = {"--restart"}, .binary = InstallRodere(sandbox)});
  ASSERT_TRUE(rodere.WaitForOutput("successfully started", kLongWait));
  const pid_t first = CoreOf(rodere);
  ASSERT_GT(first, 0);
  // SIGKILL cannot be caught, so the core gets no chance to stop cleanly or write anything more.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  const std::string killed = "rodere: the core (pid " + std::to_string(first) +
                             ") was killed unexpectedly by SIGKILL";
  ASSERT_TRUE(rodere.WaitForOutput(killed, kLongWait)) << rodere.Output();
  ASSERT_TRUE(
      rodere.WaitForOutput("rodere: restarting the core in 1 s", kLongWait));
  // The first core's "successfully started" is still in the output, so the next wait must search
  // from here on. The size is taken during the 1 s pause, before the second core can write its own
  // line.
  const std::size_t restarted = rodere.Output().size();
  ASSERT_TRUE(
      rodere.WaitForOutput("successfully started", kLongWait, restarted))
      << rodere.Output();
  // CoreOf wants exactly one child, so this also needs the killed core to have been reaped.
  const pid_t second = CoreOf(rodere);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  // rodere's own stop: the core stops cleanly and stays stopped.
  rodere.Signal(SIGTERM);
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0);
  const std::string output = rodere.Output();
  EXPECT_EQ(Count(output, "rodere: started the core (pid "), 2u) << output;
  // One such line, although two cores ran: the first was killed before it could write it.
  EXPECT_EQ(Count(output, "stopping core version"), 1u);
  EXPECT_EQ(Count(output, "rodere: the core (pid " + std::to_string(second) +
                              ") exited with status 0"),
            1u)
      << output;
}

// Without --restart, rodere ends with the core and says how it ended.
TEST(RodereRestart, WithoutRestartAKilledCoreIsNamedAndEndsRodere) {
  CoreSandbox sandbox;
  CoreProcess rodere(sandbox, {.binary = InstallRodere(sandbox)});
  ASSERT_TRUE(rodere.WaitForOutput("successfully started", kLongWait));
  const pid_t core = CoreOf(rodere);
  ASSERT_GT(core, 0);
  ASSERT_EQ(kill(core, SIGKILL), 0);
  // A core ended by a signal becomes 128 plus the signal's number, as in a shell: 128 + 9 = 137.
  EXPECT_EQ(rodere.WaitExit(kLongWait), 128 + SIGKILL);
  const std::string output = rodere.Output();
  EXPECT_EQ(Count(output, "rodere: the core (pid " + std::to_string(core) +
                              ") was killed unexpectedly by SIGKILL"),
            1u)
      << output;
  EXPECT_EQ(Count(output, "restarting"), 0u);
}

TEST(RodereRestart, EveryExitIsLoggedWithItsStatusOrSignal) {
  struct Case {
    // Options for rodere itself; the actions below are what the fake core does, in order.
    std::vector<std::string> options;
    std::vector<std::string> actions;
    int status;
    // The expected log line with its priority word, where "%" stands for the process ID, which is
    // not known beforehand. Each line needs one "%", since the check splits the text there.
    std::string line;
  };
  // The signal rows expect 128 + 11 = 139, 128 + 6 = 134 and 128 + 40 = 168. Signal 40 is a
  // real-time signal without a fixed name, so its line gives the number.
  const std::vector<Case> cases = {
      {{},
       {"exit:3"},
       3,
       "err: rodere: the core (pid %) exited unexpectedly "
       "with status 3"},
      {{},
       {"raise:11"},
       128 + SIGSEGV,
       "err: rodere: the core (pid %) was killed unexpectedly by SIGSEGV"},
      {{},
       {"raise:6"},
       128 + SIGABRT,
       "err: rodere: the core (pid %) was killed unexpectedly by SIGABRT"},
      {{},
       {"raise:40"},
       128 + 40,
       "err: rodere: the core (pid %) was killed unexpectedly by signal 40"},
      {{},
       {"exit:0"},
       0,
       "info: rodere: the core (pid %) exited with status 0"},
      // Asked to stop, a non-zero status is no surprise and not restarted.
      {{"--restart", "--stop-after", "0.2"},
       {"wait-stop", "exit:5"},
       5,
       "warning: rodere: the core (pid %) exited with status 5"},
      {{"--restart"},
       {"exit:0"},
       0,
       "info: rodere: the core (pid %) exited with status 0"},
  };
  for (const Case& c : cases) {
    CoreSandbox sandbox;
    std::vector<std::string> options = {"--no-identity"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    CoreProcess rodere(sandbox, {.args = OnFakeCore(options, c.actions),
                                 .binary = InstallRodere(sandbox)});
    EXPECT_EQ(rodere.WaitExit(kLongWait), c.status) << c.actions[0];
    const std::string output = rodere.Output();
    // The text after "%" picks the line and the text before it is then looked for in that line.
    // For the first row, ") exited unexpectedly with status 3" finds it and "err: rodere: the core
    // (pid " confirms its priority.
    const std::size_t pid = c.line.find('%');
    const std::vector<std::string> lines =
        LinesWith(output, c.line.substr(pid + 1));
    ASSERT_EQ(lines.size(), 1u) << c.actions[0] << "\n" << output;
    EXPECT_NE(lines[0].find(c.line.substr(0, pid)), std::string::npos)
        << lines[0];
    // Holds for the rows with --restart too: an exit with status 0, or one after a requested stop,
    // is not followed by another start.
    EXPECT_EQ(Count(output, "rodere: started the core"), 1u) << output;
  }
}

// A stop during the wait before a restart ends rodere there and then.
TEST(RodereRestart, AStopDuringTheWaitEndsRodere) {
  CoreSandbox sandbox;
  CoreProcess rodere(
      sandbox, {.args = OnFakeCore({"--no-identity", "--restart"}, {"exit:3"}),
                .binary = InstallRodere(sandbox)});
  // The fake core exits with 3 on each run, so the waits grow from 1 s to 2 s to 4 s. Waiting for
  // the third leaves the signal below several seconds to arrive before the next start.
  ASSERT_TRUE(
      rodere.WaitForOutput("rodere: restarting the core in 4 s", kLongWait))
      << rodere.Output();
  rodere.Signal(SIGTERM);
  // The requested stop decides the status: 0, although the last core exited with 3.
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0);
  const std::string output = rodere.Output();
  // One start before each of the waits of 1, 2 and 4 s; a fourth would mean that the stop came too
  // late or was ignored.
  EXPECT_EQ(Count(output, "rodere: started the core"), 3u) << output;
  EXPECT_EQ(Count(output, "rodere: SIGTERM: not restarting the core"), 1u)
      << output;
}

// The core's crash report is the last run of level-100 "crash: " lines of
// the core module; rodere logs it again with the exit.
TEST(RodereRestart, RelogsTheLastCrashReportWithTheExit) {
  struct Case {
    std::vector<std::string> actions;
    std::vector<std::string> relogged;  // in this order, and no others
  };
  // Seventy report lines against a limit of 64: the first 64, #0 to #63, are kept, and the other
  // 70 - 64 = 6 are only counted in one closing line.
  std::vector<std::string> longReport;
  for (int i = 0; i < 70; ++i) {
    longReport.push_back("log:100:crash: #" + std::to_string(i) + " frame");
  }
  // The signal must come last, as the fake core works through its actions in order and nothing
  // after it would run.
  longReport.push_back("raise:11");
  std::vector<std::string> longRelogged;
  for (int i = 0; i < 64; ++i) {
    longRelogged.push_back("crash: #" + std::to_string(i) + " frame");
  }
  longRelogged.push_back("6 more lines not kept (64 at most)");
  // A line that is not part of the report ends a run, and a later run replaces an earlier one: in
  // the first row "between" cuts off the older report, and the warning at 50 ends the newer one
  // after two lines. A "crash: " line at level 75 is logged again as well, as the third row
  // expects.
  const std::vector<Case> cases = {
      {{"log:100:crash: an older report", "log:25:between",
        "log:100:crash: signal SIGSEGV on the dispatch thread",
        "log:100:crash: #0 0x1234 in Write", "log:50:crash: only a warning",
        "log:100:after the report", "raise:11"},
       {"crash: signal SIGSEGV on the dispatch thread",
        "crash: #0 0x1234 in Write"}},
      // A report that goes unbroken to the end.
      {{"log:100:crash: signal SIGABRT", "log:100:crash: #0 abort", "raise:6"},
       {"crash: signal SIGABRT", "crash: #0 abort"}},
      // Not a report: another module's line, a plain line, a warning.
      {{"print:12:34:56 core   crash: plain", "log:75:crash: red but 75",
        "log:50:crash: yellow", "exit:1"},
       {"crash: red but 75"}},
      {longReport, longRelogged},
      // A clean exit has nothing to report.
      {{"log:100:crash: signal SIGSEGV", "exit:0"}, {}},
  };
  for (const Case& c : cases) {
    CoreSandbox sandbox;
    CoreProcess rodere(sandbox,
                       {.args = OnFakeCore({"--no-identity"}, c.actions),
                        .binary = InstallRodere(sandbox)});
    // The status differs from row to row and is tested elsewhere; here rodere only has to end, so
    // that its output is complete.
    EXPECT_NE(rodere.WaitExit(kLongWait), -1);
    const std::string output = rodere.Output();
    const std::vector<std::string> lines =
        LinesWith(output, "crit: rodere: the core's crash report: ");
    // Must stop the test on a mismatch, because the loop below uses the index of one list in the
    // other.
    ASSERT_EQ(lines.size(), c.relogged.size()) << c.actions[0] << "\n"
                                               << output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Compares the end of the line, so the date in front may vary but nothing may follow the
      // report's text.
      EXPECT_TRUE(lines[i].ends_with("rodere: the core's crash report: " +
                                     c.relogged[i]))
          << lines[i];
    }
    // After the exit's own line.
    if (!lines.empty()) {
      // If no unexpected exit was logged, the first find gives npos, which is less than nothing,
      // so the check fails then too.
      EXPECT_LT(output.find(" unexpectedly "), output.find(lines[0]));
    }
  }
}

TEST(RodereRestart, RefusesBadLimits) {
  CoreSandbox sandbox;
  const std::string rodere = InstallRodere(sandbox);
  // The two ranges start differently: a limit of 0 is allowed, a window of 0 is not. The other
  // values are just below or above the limit's range, a number with trailing text, and an empty
  // argument.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--restart-limit", "-1"}, "bad --restart-limit: -1 (want 0 to 1000)"},
      {{"--restart-limit", "1001"}, "bad --restart-limit"},
      {{"--restart-limit", "2x"}, "bad --restart-limit"},
      {{"--restart-window", "0"}, "bad --restart-window: 0 (want 1 to 604800)"},
      {{"--restart-window", ""}, "bad --restart-window"},
  };
  for (const auto& [args, message] : cases) {
    CoreProcess process(sandbox, {.args = args, .binary = rodere});
    // A refused option ends rodere with status 2; args[1], the bad value, names the row when a
    // check fails.
    EXPECT_EQ(process.WaitExit(kLongWait), 2) << args[1];
    EXPECT_NE(process.Errors().find(message), std::string::npos)
        << args[1] << ": " << process.Errors();
  }
}

// A limit of 0: the first unexpected exit is the last.
TEST(RodereRestart, ALimitOfNoneGivesUpAtOnce) {
  CoreSandbox sandbox;
  CoreProcess rodere(
      sandbox,
      {.args = OnFakeCore(
           {"--no-identity", "--restart", "--restart-limit", "0"}, {"exit:7"}),
       .binary = InstallRodere(sandbox)});
  // When rodere gives up, it passes on the status of the last core.
  EXPECT_EQ(rodere.WaitExit(kLongWait), 7);
  const std::string output = rodere.Output();
  EXPECT_EQ(Count(output, "rodere: started the core"), 1u) << output;
  EXPECT_EQ(Count(output,
                  "crit: rodere: giving up: the core ended "
                  "unexpectedly more than 0 times within 600 s"),
            1u)
      << output;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t count = 0;
  // The directory has one entry for each open descriptor. The iterator throws when the process is
  // gone, so call this only while it still runs.
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Each run takes a new pipe and a new terminal: between runs rodere holds
// as many descriptors as before the first, and no core is left unreaped.
TEST(RodereRestart, RestartsLeakNeitherDescriptorsNorZombies) {
  CoreSandbox sandbox;
  CoreProcess rodere(
      sandbox,
      {.args = OnFakeCore(
           {"--no-identity", "--restart", "--restart-limit", "2"}, {"exit:1"}),
       .binary = InstallRodere(sandbox)});
  std::vector<std::size_t> descriptors;
  // Moves past the output already seen, so that each wait below looks only at what came after the
  // one before.
  std::size_t from = 0;
  for (const char* wait :
       {"restarting the core in 1 s", "restarting the core in 2 s"}) {
    ASSERT_TRUE(rodere.WaitForOutput(wait, kLongWait, from)) << rodere.Output();
    from = rodere.Output().size();
    // Counted during the pause, when no core runs and its pipe and terminal should be closed. The
    // first pause lasts only 1 s, so the count has to follow the wait directly.
    descriptors.push_back(OpenDescriptors(rodere.pid()));
    // An ended core that was never reaped would still be listed as a child here.
    EXPECT_EQ(ChildrenOf(rodere.pid()), std::vector<pid_t>{});
  }
  // Compares the two pauses with each other instead of with a fixed number, as the descriptors
  // rodere holds for itself do not matter; a descriptor leaked by the second run would make the
  // second count larger.
  EXPECT_EQ(descriptors[0], descriptors[1]);
  // The third exit exceeds the limit of 2, so rodere ends by itself with the core's status.
  EXPECT_EQ(rodere.WaitExit(kSlowWait), 1);
  EXPECT_EQ(Count(rodere.Output(), "rodere: started the core"), 3u);
}

}  // namespace
}  // namespace vz::vztest

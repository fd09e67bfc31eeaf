// Signals other than the stop signals, a plugin's broken pipe, and stop
// signals once the shut-down is under way or done: none of them ends the
// core by a default action or changes its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Clock = std::chrono::steady_clock;
const char kStarted[] = "successfully started core version";
const std::pair<int, const char*> kIgnored[] = {{SIGHUP, "SIGHUP"},
                                                {SIGUSR1, "SIGUSR1"},
                                                {SIGUSR2, "SIGUSR2"},
                                                {SIGALRM, "SIGALRM"}};

std::vector<std::string> LifeCycle(const CoreSandbox& sandbox) {
  return LifeCycleCalls(ProbeLog(sandbox, "probe.so"));
}

// Each ignored signal, first while the plugins are loaded (before the I/O
// thread runs) and then again and again once the core runs: one warning
// line each, and the core goes on until SIGTERM stops it in order.
TEST(Signals, IgnoredSignalsAreLoggedOnceAndChangeNothing) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so",
                   "id 0x10000\non Load mark loading\non Load sleep 500\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(Eventually([&] { return ProbeRecorded(sandbox, "loading"); }));
  core.Signal(SIGHUP);
  ASSERT_TRUE(core.WaitForOutput(kStarted, kLongWait)) << core.Output();
  for (const auto& ignored : kIgnored) {
    const int signal = ignored.first;
    const char* name = ignored.second;
    SCOPED_TRACE(name);
    const std::string line = std::string("ignoring signal ") + name;
    // Resent until seen (a ThreadSanitizer runtime may lose one), and then
    // some more.
    EXPECT_TRUE(Eventually([&] {
      core.Signal(signal);
      return core.WaitForOutput(line, milliseconds(100));
    }));
    for (int i = 0; i < 5; ++i) core.Signal(signal);
  }
  EXPECT_EQ(core.Stop(), 0);
  const std::string output = core.Output();
  for (const auto& [unused, name] : kIgnored) {
    const std::vector<std::string> lines =
        LinesWith(output, std::string("ignoring signal ") + name);
    ASSERT_EQ(lines.size(), 1u) << name << "\n" << output;
    EXPECT_EQ(lines[0].rfind("\x1b[33m", 0), 0u) << "not level 50: " << name;
  }
  EXPECT_EQ(LifeCycle(sandbox),
            (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
}

// A plugin that writes to a pipe of its own whose reader has gone gets
// EPIPE; the core lives on.
TEST(Signals, APluginsBrokenPipeDoesNotEndTheCore) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so", "id 0x10000\non Open broken-pipe\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput(kStarted, kLongWait)) << core.Output();
  EXPECT_TRUE(ProbeRecorded(sandbox, "broken-pipe errno=32"));
  EXPECT_EQ(core.Stop(), 0);
  EXPECT_EQ(LifeCycle(sandbox),
            (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
}

// Whether `pid` has exited; a child that has is left unreaped, so that its
// process ID cannot be taken by another process yet.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// SIGTERM and SIGINT again and again, from the stop until the process is
// gone: while the plugin is closed and unloaded, and then after the shut-down
// has completed, while the core reports the blocks a careless plugin kept.
TEST(Signals, StopSignalsUntilTheExitLeaveStatusZero) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so",
                   "id 0x10000\non Close sleep 200\non Unload sleep 200\n"
                   "on Open repeat 20000 post 4 0 kept\n");
  sandbox.AddProbe("keeper.so",
                   "id 0x10001\nevents 1\nkeep 1 Write\nquiet 1\n");
  CoreProcess core(sandbox, {.terminal = true, .env = {LeakCheckOff()}});
  ASSERT_TRUE(core.WaitForOutput(kStarted, kLongWait)) << core.Output();
  ASSERT_TRUE(SignalUntilStopping(core, SIGTERM, kLongWait));
  long sent = 0;
  const auto deadline = Clock::now() + kLongWait;
  while (!HasExited(core.pid()) && Clock::now() < deadline) {
    kill(core.pid(), sent++ % 2 == 0 ? SIGTERM : SIGINT);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  EXPECT_EQ(core.WaitExit(kLongWait), 0) << sent << " signals";
  EXPECT_EQ(LifeCycle(sandbox),
            (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
  RecordProperty("signals", static_cast<int>(sent));
}

}  // namespace
}  // namespace vz::vztest

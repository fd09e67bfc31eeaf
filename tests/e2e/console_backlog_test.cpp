// A console that nobody reads: a terminal left full, as when an operator
// pauses the output or a supervisor stops draining it. Nothing that logs may
// wait for it: the core starts, carries events and stops all the same, and
// says what it had to leave out once the terminal takes lines again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

constexpr int kFloodLines = 20000;  // far more than a terminal and the queue

// The core on a terminal whose other side the test reads only once asked.
class UnreadConsole {
 public:
  explicit UnreadConsole(const CoreSandbox& sandbox) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    LaunchOptions launch;
    launch.binary = sandbox.binary();
    launch.workDir = sandbox.workDir();
    launch.stdoutFd = slave_;
    core_ = std::make_unique<ChildProcess>(launch);
    close(slave_);
  }
  ~UnreadConsole() {
    core_.reset();
    if (master_ >= 0) close(master_);
  }

  ChildProcess& core() { return *core_; }
  // From now on the terminal is read (and, its last writer gone, closed).
  OutputCapture& StartReading() {
    output_.Start(master_);
    master_ = -1;
    return output_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  OutputCapture output_;  // before core_: the core is reaped first
  std::unique_ptr<ChildProcess> core_;
};

void AddFlood(CoreSandbox& sandbox) {
  sandbox.AddProbe("flood.so", "id 0x100\nworker 1\non Worker repeat " +
                                   std::to_string(kFloodLines) +
                                   " log 25 flood line\n"
                                   "on Worker post 4 0x1 after the flood\n");
  sandbox.AddProbe("sub.so", "id 0x200\nevents 1\nmask 3 0xFFFFFFFF\n");
}

// The event posted after the flood reached the subscriber: the flood held
// up neither the worker that logged it nor the dispatch loop.
bool FloodPassed(const CoreSandbox& sandbox) {
  return WaitForFileText(sandbox.pluginsDir() + "/sub.so.log",
                         HexOf("after the flood"), kStepWait);
}

TEST(ConsoleBacklog, AFullTerminalHoldsUpNeitherEventsNorTheStop) {
  CoreSandbox sandbox;
  AddFlood(sandbox);
  UnreadConsole console(sandbox);
  ASSERT_TRUE(FloodPassed(sandbox));
  EXPECT_FALSE(ProbeLog(sandbox, "flood.so").empty());
  EXPECT_TRUE(
      WaitForFileText(sandbox.workDir() + "/core.xml", "<kDVR", kStepWait));

  const int64_t stopAt = MonotonicNs();
  EXPECT_EQ(console.core().Stop(kStepWait), 0);
  // The stop waits for the console a bounded time only (two seconds).
  EXPECT_LT(MonotonicNs() - stopAt, int64_t{8} * 1000 * 1000 * 1000);
  EXPECT_TRUE(WaitForFileText(sandbox.pluginsDir() + "/flood.so.log", "Unload",
                              milliseconds(0)));
}

TEST(ConsoleBacklog, DroppedLinesAreCountedOnceTheTerminalMovesAgain) {
  CoreSandbox sandbox;
  AddFlood(sandbox);
  UnreadConsole console(sandbox);
  ASSERT_TRUE(FloodPassed(sandbox));

  OutputCapture& output = console.StartReading();
  const std::string kDropped = " log lines dropped: ";
  ASSERT_TRUE(output.WaitFor(kDropped, kStepWait)) << output.Text().size();
  // The console works again: the stop is printed.
  console.core().Signal(SIGTERM);
  ASSERT_TRUE(output.WaitFor("stopping core version", kStepWait));
  ASSERT_EQ(console.core().WaitExit(kStepWait), 0);
  output.Join();

  long printed = 0, dropped = 0, dropLines = 0;
  for (std::string line : LinesWith(output.Text(), "")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("flood line") != std::string::npos) {
      // Whole lines only, never one cut by the bound.
      EXPECT_EQ(line.substr(13), "\x1b[36m flood \x1b[0m flood line");
      ++printed;
      continue;
    }
    const std::size_t at = line.find(kDropped);
    if (at == std::string::npos) continue;
    ++dropLines;
    // A warning of the core's own, with its count.
    EXPECT_EQ(line.substr(0, 5), "\x1b[33m") << line;
    EXPECT_EQ(line.substr(13, 17), "\x1b[36m core  \x1b[0m ") << line;
    EXPECT_EQ(line.substr(at + kDropped.size()),
              "the console or syslog did not take them in time");
    dropped += std::stol(line.substr(30, at - 30));
  }
  EXPECT_GE(dropLines, 1);
  EXPECT_GT(dropped, 0);
  // Every flood line printed or counted; the count may hold a few of the
  // core's own lines too.
  EXPECT_LT(printed, kFloodLines);
  EXPECT_GE(printed + dropped, kFloodLines);
  EXPECT_LE(printed + dropped, kFloodLines + 16);
}

}  // namespace
}  // namespace vz::vztest

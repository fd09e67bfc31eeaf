// Stop signals at every phase of start-up and repeated during shut-down.
// Before the core has its signal set, a signal's default action ends the
// process; from then on the core completes its start-up, stops once, closes
// and unloads its plugins in order, and exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/faults/fault_session.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Clock = std::chrono::steady_clock;
const char kStarted[] = "successfully started core version";
const char kStopping[] = "stopping core version";

// Whether the main thread of `pid` is blocked in a futex wait, as it is in
// the start-up wait for the supervisor's identity.
bool MainThreadInFutexWait(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" +
                           std::to_string(pid) + "/syscall";
  std::ifstream in(task);
  long number = -1;
  in >> number;
  // The core runs on this test's system call table: both share one build.
#ifdef SYS_futex_time64
  if (number == SYS_futex_time64) return true;
#endif
  return number == SYS_futex;
}

std::vector<std::string> LifeCycle(const CoreSandbox& sandbox) {
  return LifeCycleCalls(ProbeLog(sandbox, "probe.so"));
}

// A started, stopped core: one start line before one stop line, and every
// life-cycle call once, in order.
void ExpectOneOrderlyRun(CoreProcess& core, const CoreSandbox& sandbox) {
  EXPECT_EQ(core.WaitExit(kLongWait), 0);
  const std::string output = core.Output();
  EXPECT_EQ(LinesWith(output, kStarted).size(), 1u) << output;
  EXPECT_EQ(LinesWith(output, kStopping).size(), 1u) << output;
  EXPECT_LT(output.find(kStarted), output.find(kStopping)) << output;
  EXPECT_EQ(LifeCycle(sandbox),
            (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
  EXPECT_EQ(core.Errors(), "");
}

// Held up inside ReadSettings (the shim stalls the load's clean-up of
// product.xml.bak), before the signal set exists: SIGTERM's default action
// ends the process, and no plugin was loaded.
TEST(FaultSignals, BeforeTheSignalSetTheDefaultActionEndsTheCore) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so", "id 0x10000\n");
  sandbox.WriteFile(sandbox.workDir() + "/product.xml", "<Box />");
  const std::string mark = sandbox.root() + "/stalled";
  CoreProcess core(
      sandbox,
      {.terminal = true,
       .env = FaultShimEnv("product.xml", {"VZ_FAULT_ARMED=1", "VZ_FAULT_AT=1",
                                           "VZ_FAULT_ACTION=stall:20000",
                                           "VZ_FAULT_MARK=" + mark})});
  ASSERT_TRUE(Eventually([&] { return FileText(mark).has_value(); }));
  EXPECT_EQ(*FileText(mark), "1 unlink product.xml.bak\n");
  core.Signal(SIGTERM);
  EXPECT_EQ(core.WaitExit(kLongWait), 128 + SIGTERM);
  EXPECT_EQ(core.Output().find(kStarted), std::string::npos);
  EXPECT_TRUE(ProbeLog(sandbox, "probe.so").empty());
}

// Once the set exists, a signal in any later phase of start-up.
TEST(FaultSignals, DuringStartUpTheCoreStartsFullyThenStops) {
  struct Phase {
    const char* name;
    std::string config;  // added to the probe's
    bool pipe;           // a silent supervisor: the start-up wait lasts
    // Whether the core is now in the phase.
    bool (*reached)(const CoreSandbox&, const CoreProcess&);
  } phases[] = {
      {"loading", "on Load mark loading\non Load sleep 1500\n", false,
       [](const CoreSandbox& s, const CoreProcess&) {
         return ProbeRecorded(s, "loading");
       }},
      {"start-up wait", "", true,
       [](const CoreSandbox& s, const CoreProcess& c) {
         return ProbeRecorded(s, "Load ") && !ProbeRecorded(s, "Open ") &&
                MainThreadInFutexWait(c.pid());
       }},
      {"opening", "on Open mark opening\non Open sleep 1500\n", false,
       [](const CoreSandbox& s, const CoreProcess&) {
         return ProbeRecorded(s, "opening");
       }},
  };
  for (const Phase& phase : phases) {
    for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
      SCOPED_TRACE(std::string(phase.name) + ", signal " +
                   std::to_string(signal));
      CoreSandbox sandbox;
      sandbox.AddProbe("probe.so", "id 0x10000\n" + phase.config);
      CoreProcess core(sandbox,
                       {.terminal = true, .supervisorPipe = phase.pipe});
      ASSERT_TRUE(Eventually([&] { return phase.reached(sandbox, core); }))
          << core.Output();
      EXPECT_TRUE(SignalUntilStopping(core, signal, kLongWait))
          << core.Output();
      ExpectOneOrderlyRun(core, sandbox);
    }
  }
}

// SIGTERM, SIGINT and SIGQUIT in turn, again and again, while the plugins
// are closed: one stop, in order.
TEST(FaultSignals, RepeatedSignalsDuringShutDownChangeNothing) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so",
                   "id 0x10000\non Close mark closing\non Close sleep 500\n"
                   "on Unload sleep 1000\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput(kStarted, kLongWait));
  ASSERT_TRUE(SignalUntilStopping(core, SIGTERM, kLongWait));
  ASSERT_TRUE(Eventually([&] { return ProbeRecorded(sandbox, "closing"); }));
  int sent = 0;
  const int kSignals[] = {SIGTERM, SIGINT, SIGQUIT};
  while (!ProbeRecorded(sandbox, "Unload ") && sent < 300) {
    core.Signal(kSignals[sent++ % 3]);
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GE(sent, 3) << "the plugins closed before the signals came";
  ExpectOneOrderlyRun(core, sandbox);
  RecordProperty("signals", sent);
}

}  // namespace
}  // namespace vz::vztest

// Runs the real core binary for end-to-end tests.
//
// CoreSandbox lays out a fresh temporary directory the way an installation
// looks: bin/vuzozor (a copy, since the core finds its plugins beside the
// canonical path of its executable), bin/plugins/, bin/protected-plugins/ and
// a working directory work/. CoreProcess starts the core there, captures its
// standard output (on a pipe or a pseudo-terminal) and standard error, may
// hand it one end of a sequenced-packet socket pair as the supervisor pipe,
// and kills it if a test leaves it running.
#ifndef VZ_TESTS_E2E_CORE_PROCESS_H_
#define VZ_TESTS_E2E_CORE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/core_install.h"
#include "testing/output_capture.h"
#include "testing/timeouts.h"

namespace vz::vztest {

// Paths of the build's artefacts, set by the build.
std::string CoreBinaryPath();
std::string ProbePluginPath();
std::string ClockShimPath();

class CoreSandbox : public CoreInstall {
 public:
  CoreSandbox();

  // Copies the probe plugin into plugins/ (or protected-plugins/) as `name`
  // and writes its configuration beside it as `name`.conf.
  std::string AddProbe(const std::string& name, const std::string& config,
                       bool protectedPlugin = false);
};

struct CoreOptions {
  // Standard output on a pseudo-terminal (the console log sink is on).
  bool terminal = false;
  // Create a socket pair and pass the core's end as the pipe argument.
  bool supervisorPipe = false;
  // Arguments after the executable name; the pipe number is appended after
  // them when supervisorPipe is set.
  std::vector<std::string> args;
  // Working directory; the sandbox's work/ when empty.
  std::string workDir;
  // Executable to run; the sandbox's copy of the core when empty.
  std::string binary;
  // Extra environment variables, "NAME=value".
  std::vector<std::string> env;
  // With supervisorPipe: SO_SNDBUF set on the core's end before the start
  // when not 0, and a duplicate of the core's end kept for the test.
  int coreSendBuffer = 0;
  bool keepCoreEnd = false;
};

class CoreProcess {
 public:
  CoreProcess(const CoreSandbox& sandbox, CoreOptions options = {});
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  pid_t pid() const { return child_->pid(); }
  // The test's end of the supervisor socket pair, or -1.
  int supervisor() const { return supervisorFd_; }
  void CloseSupervisor();
  // The test's duplicate of the core's end (keepCoreEnd), or -1.
  int coreEnd() const { return coreEndFd_; }

  // Waits until standard output holds `text` after byte `from`; true if so.
  bool WaitForOutput(const std::string& text, milliseconds timeout,
                     std::size_t from = 0);
  std::string Output();
  std::string Errors();

  void Signal(int signal);
  // Exit status, or -1 on timeout, or 128+n for a death by signal n.
  int WaitExit(milliseconds timeout);
  // Sends SIGTERM, then waits for the exit. ThreadSanitizer builds send it
  // again every two seconds while the core still catches it: their runtime
  // may lose an asynchronous signal.
  int Stop(milliseconds timeout = kStepWait);

 private:
  int supervisorFd_ = -1;
  int coreEndFd_ = -1;
  OutputCapture out_;
  OutputCapture err_;
  std::unique_ptr<ChildProcess> child_;  // after the captures: reaped first
};

// Lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text,
                                   const std::string& needle);

// Sends `signal` and waits until the core, its standard output on a terminal,
// logs that it is stopping; true if it did in time. ThreadSanitizer builds
// resend the signal as Stop does.
bool SignalUntilStopping(CoreProcess& core, int signal,
                         milliseconds timeout = kStepWait);

// Polls until `done` holds; true if it did within the timeout.
template <typename Done>
bool Eventually(Done done, milliseconds timeout = kLongWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Polls the file at `path` until it holds `text`; true if it did in time.
bool WaitForFileText(const std::string& path, const std::string& text,
                     milliseconds timeout);

// A supervisor packet: the 16-byte header (length, target, type, 0), then
// `payload`.
std::string SupervisorPacket(uint32_t type, uint32_t target,
                             const std::string& payload = "");
// The same with a length word that says `length`, whatever the payload.
std::string SupervisorPacketClaiming(uint32_t length, uint32_t type,
                                     uint32_t target,
                                     const std::string& payload = "");
// The identity packet ("rodere", "1.0") a supervisor sends first.
std::string IdentityPacket();
// Sends one record on the test's end of the pipe; true if all of it went.
bool SendToCore(int fd, const std::string& record);

}  // namespace vz::vztest

#endif  // VZ_TESTS_E2E_CORE_PROCESS_H_

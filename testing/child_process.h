// Starts a program the way the tests and the benchmark start the core, and
// waits for it, signals it and stops it.
#ifndef VZ_TESTING_CHILD_PROCESS_H_
#define VZ_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/timeouts.h"

namespace vz::vztest {

// Whether the stop helpers resend their signal: ThreadSanitizer builds, whose
// runtime may lose one.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

struct LaunchOptions {
  std::string binary;
  // Arguments after the executable name (which is argv[0]).
  std::vector<std::string> args;
  // "NAME=value", put before the caller's own environment.
  std::vector<std::string> env;
  std::string workDir;
  // Standard output and error of the child; /dev/null and the caller's own
  // standard error when -1. The caller keeps them and closes its copies.
  int stdoutFd = -1;
  int stderrFd = -1;
};

// The child runs in a session of its own, standard input on /dev/null, no
// signal blocked, in `workDir`; it exits with 126 when it cannot change to
// `workDir` and 127 when the exec fails. Descriptors of the caller without
// FD_CLOEXEC are inherited. Not thread-safe: one thread drives it.
class ChildProcess {
 public:
  // Throws when the child cannot be started.
  explicit ChildProcess(const LaunchOptions& options);
  // Kills the child if it has not been reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // MonotonicNs() right before fork, and right after the exit was reaped.
  int64_t spawnedAt() const { return spawnedAt_; }
  int64_t exitedAt() const { return exitedAt_; }

  // Sends `signal` unless the child has been reaped.
  void Signal(int signal);
  // Exit status (128+n for a death by signal n), or -1 on timeout.
  int WaitExit(milliseconds timeout);
  // Sends SIGTERM and waits for the exit; returns WaitExit's status. With
  // `resend`, sends it again every kResendEvery while the child still
  // catches it.
  int Stop(milliseconds timeout, bool resend = kUnderThreadSanitizer);

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int status_ = -1;
  int64_t spawnedAt_ = 0;
  int64_t exitedAt_ = 0;
};

// Whether `pid` has a handler for `signal` now, so that another one cannot
// kill it.
bool CatchesSignal(pid_t pid, int signal);
// The process's resident set (VmRSS) in KiB, or -1 once it has gone.
long ResidentKib(pid_t pid);

// CLOCK_MONOTONIC in ns.
int64_t MonotonicNs();
// Sleeps `ms` milliseconds, through interruptions.
void SleepMs(int ms);

}  // namespace vz::vztest

#endif  // VZ_TESTING_CHILD_PROCESS_H_

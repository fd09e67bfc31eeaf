// Starting a child process, one way for the supervisor (tools/rodere), the
// inspector's child host and the tests' starter of the core
// (testing/child_process.cpp).
//
// The parent builds everything the child needs before the fork: it may have
// threads, and between fork and exec the child makes only async-signal-safe
// calls. A child that cannot be set up exits with 126, one whose exec fails
// (or whose work returns) with 127, as a shell's would; the caller's
// `failed` says why first, from the child.
#ifndef VZ_BASE_CHILD_START_H_
#define VZ_BASE_CHILD_START_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vz {

struct ChildSetup {
  // The child's standard input, output and error; -1 leaves the parent's.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // A session of its own: the parent's terminal signals do not reach it.
  bool newSession = false;
  // Every descriptor from 3 up closes on exec, but `keepFd` (unless -1):
  // what the parent inherited stays out of the child. Without it the
  // descriptors without FD_CLOEXEC are handed down.
  bool closeInherited = false;
  int keepFd = -1;
  // Changed to before the exec; null stays in the parent's directory.
  const char* workDir = nullptr;
};

inline constexpr int kChildSetupFailed = 126;
inline constexpr int kChildExecFailed = 127;

namespace child_start {

// The highest descriptor marked one by one where close_range is missing:
// the default soft limit of open files.
inline constexpr int kMarkedDescriptors = 1024;

// In the child. False with errno set and `step` naming the call that failed.
inline bool Apply(const ChildSetup& setup, const char*& step) noexcept {
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
    step = "sigprocmask";
    return false;
  }
  if (setup.newSession && setsid() < 0) {
    step = "setsid";
    return false;
  }
  const int standard[3] = {setup.stdinFd, setup.stdoutFd, setup.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (standard[target] >= 0 && standard[target] != target &&
        dup2(standard[target], target) < 0) {
      step = "dup2";
      return false;
    }
  }
  if (setup.closeInherited && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < kMarkedDescriptors; ++fd) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (setup.keepFd >= 0 && fcntl(setup.keepFd, F_SETFD, 0) != 0) {
    step = "fcntl";
    return false;
  }
  if (setup.workDir != nullptr && chdir(setup.workDir) != 0) {
    step = "chdir";
    return false;
  }
  return true;
}

}  // namespace child_start

// Flushes the standard streams (nothing buffered is written twice), forks,
// and in the child applies `setup` and calls `run()`, which execs or does
// the child's work and does not return. `failed(step, error)` runs in the
// child when a step of the setup fails (then it exits with 126) or `run`
// returns ("exec"; then 127), with the errno of the failure. Returns the
// child's process id to the parent, or -1 with errno from fork.
template <typename Run, typename Failed>
pid_t StartChild(const ChildSetup& setup, Run&& run, Failed&& failed) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const char* step = "";
  if (!child_start::Apply(setup, step)) {
    failed(step, errno);
    _exit(kChildSetupFailed);
  }
  run();
  failed("exec", errno);
  _exit(kChildExecFailed);
}

}  // namespace vz

#endif  // VZ_BASE_CHILD_START_H_

/*
 * Runs a child program and follows it to its exit. The constructor prepares arguments, environment
 * and descriptors, starts the child and opens a pidfd; WaitExit then tries waitpid and sleeps on
 * that pidfd in between. status_ is the state the other calls share: -1 means not reaped yet, and
 * once WaitExit has stored a status, Signal and the destructor no longer signal the pid, since the
 * kernel may have given it to another process. Stop is built from Signal, WaitExit and
 * CatchesSignal.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/child_start.h"

extern char** environ;

namespace vz::vztest {

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000ll + now.tv_nsec;
}

void SleepMs(int ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  // On EINTR nanosleep stores the unslept rest in its second argument, so the loop goes on with
  // what is left instead of starting over.
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

bool CatchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // SigCgt is a hexadecimal mask in which signal n is bit n-1: SIGTERM, 15, is bit 14, so a
      // mask of 4000 gives true.
      unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      return (caught >> (signal - 1) & 1) != 0;
    }
  }
  return false;
}

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

ChildProcess::ChildProcess(const LaunchOptions& options) {
  // Everything the child needs is built before fork: the caller may be
  // threaded.
  std::vector<std::string> args{options.binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not grow or change from here until
  // the child is started.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The caller's variables replace the inherited ones of the same name:
  // with both in the block, which one a program sees depends on how it
  // reads it (a shell takes the last).
  std::vector<std::string> environment = options.env;
  auto overridden = [&options](const char* var) {
    for (const std::string& given : options.env) {
      const std::size_t nameEnd = given.find('=');
      // Comparing nameEnd + 1 characters includes the '=', so a given PATH=/x replaces an
      // inherited PATH but not PATHEXT; an entry without '=' replaces nothing.
      if (nameEnd != std::string::npos &&
          std::strncmp(var, given.c_str(), nameEnd + 1) == 0) {
        return true;
      }
    }
    return false;
  };
  for (char** var = environ; *var != nullptr; ++var) {
    if (!overridden(*var)) environment.push_back(*var);
  }
  std::vector<char*> envp;
  for (std::string& var : environment) envp.push_back(var.data());
  envp.push_back(nullptr);
  const char* binary = options.binary.c_str();
  const char* workDir = options.workDir.c_str();
  const int inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int nullOut =
      options.stdoutFd == -1 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  const int outFd = options.stdoutFd == -1 ? nullOut : options.stdoutFd;
  const int errFd = options.stderrFd;

  ChildSetup setup;
  setup.stdinFd = inFd;
  setup.stdoutFd = outFd;
  setup.stderrFd = errFd;
  setup.newSession = true;
  setup.workDir = workDir;
  spawnedAt_ = MonotonicNs();
  // The exit status says what failed; the test reports it.
  pid_ = StartChild(
      setup, [&] { execve(binary, argv.data(), envp.data()); },
      [](const char*, int) {});
  close(inFd);
  if (nullOut != -1) close(nullOut);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Where the kernel has no pidfd_open this is -1, and WaitExit falls back to looking every
  // millisecond.
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ == -1) {
    kill(pid_, SIGKILL);
    WaitExit(kStepWait);
  }
  if (pidFd_ != -1) close(pidFd_);
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && status_ == -1) kill(pid_, signal);
}

int ChildProcess::WaitExit(milliseconds timeout) {
  if (status_ != -1) return status_;
  const int64_t deadline = MonotonicNs() + timeout.count() * 1000000ll;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitedAt_ = MonotonicNs();
      status_ =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    const int64_t left = (deadline - MonotonicNs()) / 1000000;
    if (left < 0) return -1;
    if (pidFd_ != -1) {
      // Readable once the child has exited.
      pollfd ready{pidFd_, POLLIN, 0};
      // left is cut down to whole milliseconds, so the added one keeps poll from spinning with a
      // timeout of 0 near the deadline.
      poll(&ready, 1, static_cast<int>(left) + 1);
    } else {
      SleepMs(1);
    }
  }
}

int ChildProcess::Stop(milliseconds timeout, bool resend) {
  Signal(SIGTERM);
  if (!resend) return WaitExit(timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Waits in slices of at most kResendEvery; if the deadline has just passed, left is negative
    // and the clamp to 0 still allows a last look.
    const int status =
        WaitExit(std::max(milliseconds(0), std::min(kResendEvery, left)));
    if (status != -1 || std::chrono::steady_clock::now() >= deadline) {
      return status;
    }
    // A child that has put back the default action may be finishing its exit, and another SIGTERM
    // would kill it before it ends by itself.
    if (CatchesSignal(pid_, SIGTERM)) Signal(SIGTERM);
  }
}

}  // namespace vz::vztest

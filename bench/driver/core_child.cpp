#include "bench/driver/core_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace vzbench {

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000ll + now.tv_nsec;
}

void SleepMs(int ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

CoreChild::CoreChild(const Sandbox& sandbox, const ChildOptions& options) {
  // Everything the child needs is built before fork: the driver may be
  // threaded.
  std::vector<std::string> args{sandbox.binary()};
  if (options.pipeFd != -1) args.push_back(std::to_string(options.pipeFd));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = options.env;
  for (char** var = environ; *var != nullptr; ++var)
    environment.push_back(*var);
  std::vector<char*> envp;
  for (std::string& var : environment) envp.push_back(var.data());
  envp.push_back(nullptr);
  const std::string workDir = sandbox.workDir();
  const std::string binary = sandbox.binary();

  int outFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (options.terminal) {
    int slave = -1;
    if (openpty(&consoleFd_, &slave, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    fcntl(consoleFd_, F_SETFD, FD_CLOEXEC);
    close(outFd);
    outFd = slave;
  }
  const int inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  spawnedAt_ = MonotonicNs();
  pid_ = fork();
  if (pid_ == 0) {
    setsid();
    dup2(inFd, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(inFd);
  close(outFd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (options.terminal) {
    console_ = std::thread([this, mark = options.consoleMark] {
      std::string text;
      char buffer[4096];
      for (;;) {
        ssize_t n = read(consoleFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the core's end has closed
        if (markAt_.load() != 0) continue;
        text.append(buffer, static_cast<size_t>(n));
        if (text.find(mark) != std::string::npos) markAt_ = MonotonicNs();
      }
    });
  }
}

CoreChild::~CoreChild() {
  if (status_ == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(10000);
  }
  if (console_.joinable()) console_.join();
  if (consoleFd_ != -1) close(consoleFd_);
  if (pidFd_ != -1) close(pidFd_);
}

int64_t CoreChild::WaitForMark(int timeoutMs) {
  const int64_t deadline = MonotonicNs() + timeoutMs * 1000000ll;
  while (markAt_.load() == 0) {
    if (MonotonicNs() > deadline) return -1;
    timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
  return markAt_.load();
}

void CoreChild::Signal(int signal) {
  if (status_ == -1) kill(pid_, signal);
}

int CoreChild::Stop(int timeoutMs) {
  constexpr int kResendMs = 2000;
  for (int waited = 0;; waited += kResendMs) {
    Signal(SIGTERM);
    const int status = WaitExit(std::min(kResendMs, timeoutMs - waited));
    if (status != -1 || waited + kResendMs >= timeoutMs) return status;
  }
}

int CoreChild::WaitExit(int timeoutMs) {
  if (status_ != -1) return status_;
  const int64_t deadline = MonotonicNs() + timeoutMs * 1000000ll;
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
      pollfd ready{pidFd_, POLLIN, 0};
      poll(&ready, 1, static_cast<int>(left) + 1);
    } else {
      SleepMs(1);
    }
  }
}

}  // namespace vzbench

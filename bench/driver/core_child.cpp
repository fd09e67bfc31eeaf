/*
 * Turns a sandbox and options into a running core process, optionally with a pseudo-terminal whose
 * master end a capture reads for the start mark.
 */
#include "bench/driver/core_child.h"

#include <fcntl.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace vzbench {

CoreChild::CoreChild(const Sandbox& sandbox, const ChildOptions& options) {
  vz::vztest::LaunchOptions launch;
  launch.binary = sandbox.binary();
  launch.workDir = sandbox.workDir();
  launch.env = options.env;
  if (options.pipeFd != -1)
    launch.args.push_back(std::to_string(options.pipeFd));
  int console = -1;
  if (options.terminal) {
    if (openpty(&console, &launch.stdoutFd, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    // Set before the launch, so that the core does not inherit the master end.
    fcntl(console, F_SETFD, FD_CLOEXEC);
  }
  try {
    process_ = std::make_unique<vz::vztest::ChildProcess>(launch);
  } catch (...) {
    if (console != -1) close(console);
    if (launch.stdoutFd != -1) close(launch.stdoutFd);
    throw;
  }
  if (options.terminal) {
    // While the driver held this slave end too, the console would not end with the core.
    close(launch.stdoutFd);
    console_.Start(console, options.consoleMark);
  }
}

int64_t CoreChild::WaitForMark(milliseconds timeout) {
  const int64_t deadline = MonotonicNs() + timeout.count() * 1000000ll;
  while (console_.markSeenAt() == 0) {
    if (MonotonicNs() > deadline) return -1;
    // The 20 µs sleep does not coarsen the result, which is the time the capture noted.
    timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
  return console_.markSeenAt();
}

}  // namespace vzbench

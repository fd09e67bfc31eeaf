// The real core binary, started from a Sandbox for one benchmark run.
#ifndef VZ_BENCH_DRIVER_CORE_CHILD_H_
#define VZ_BENCH_DRIVER_CORE_CHILD_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/driver/sandbox.h"
#include "testing/child_process.h"
#include "testing/output_capture.h"
#include "testing/timeouts.h"

namespace vzbench {

using std::chrono::milliseconds;
using vz::vztest::kLongWait;
using vz::vztest::kSlowWait;
using vz::vztest::MonotonicNs;
using vz::vztest::SleepMs;

struct ChildOptions {
  std::vector<std::string> env;  // "NAME=value", added to the driver's own
  int pipeFd = -1;               // the core's end of the supervisor pipe
  // Standard output on a pseudo-terminal (the console sink is on), read by a
  // thread that notes when `consoleMark` first shows.
  bool terminal = false;
  std::string consoleMark = "successfully started";
};

// Standard output on /dev/null unless on the terminal; standard error is the
// driver's own.
class CoreChild {
 public:
  CoreChild(const Sandbox& sandbox, const ChildOptions& options);
  ~CoreChild() = default;  // kills the core if it still runs
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;

  pid_t pid() const { return process_->pid(); }
  // CLOCK_MONOTONIC ns right before fork.
  int64_t spawnedAt() const { return process_->spawnedAt(); }
  // Terminal only: when the console mark showed, waiting up to `timeout`;
  // -1 if it did not.
  int64_t WaitForMark(milliseconds timeout);
  void Signal(int signal) { process_->Signal(signal); }
  // Terminal only: all the console held, once the core has exited.
  std::string Console() {
    console_.Join();
    return console_.Text();
  }
  // Sends SIGTERM and waits for the exit; returns WaitExit's status. Sends it
  // again every two seconds while the core still catches it:
  // ThreadSanitizer's runtime may lose a signal.
  int Stop(milliseconds timeout) { return process_->Stop(timeout, true); }
  // Exit status (128+n for signal n), or -1 after `timeout`.
  int WaitExit(milliseconds timeout) { return process_->WaitExit(timeout); }
  int64_t exitedAt() const { return process_->exitedAt(); }

 private:
  vz::vztest::OutputCapture console_;
  std::unique_ptr<vz::vztest::ChildProcess> process_;  // reaped before console_
};

}  // namespace vzbench

#endif  // VZ_BENCH_DRIVER_CORE_CHILD_H_

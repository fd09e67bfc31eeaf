// The real core binary, started from a Sandbox for one benchmark run.
#ifndef VZ_BENCH_DRIVER_CORE_CHILD_H_
#define VZ_BENCH_DRIVER_CORE_CHILD_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/driver/sandbox.h"

namespace vzbench {

struct ChildOptions {
  std::vector<std::string> env;  // "NAME=value", added to the driver's own
  int pipeFd = -1;               // the core's end of the supervisor pipe
  // Standard output on a pseudo-terminal (the console sink is on), read by a
  // thread that notes when `consoleMark` first shows.
  bool terminal = false;
  std::string consoleMark = "successfully started";
};

class CoreChild {
 public:
  CoreChild(const Sandbox& sandbox, const ChildOptions& options);
  ~CoreChild();  // kills the core if it still runs
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;

  pid_t pid() const { return pid_; }
  // CLOCK_MONOTONIC ns right before fork.
  int64_t spawnedAt() const { return spawnedAt_; }
  // Terminal only: when the console mark showed, waiting up to timeoutMs;
  // -1 if it did not.
  int64_t WaitForMark(int timeoutMs);
  void Signal(int signal);
  // Sends SIGTERM and waits for the exit; returns WaitExit's status. Sends it
  // again every two seconds: ThreadSanitizer's runtime may lose a signal.
  int Stop(int timeoutMs);
  // Exit status (128+n for signal n), or -1 after timeoutMs.
  int WaitExit(int timeoutMs);
  int64_t exitedAt() const { return exitedAt_; }

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int consoleFd_ = -1;
  int status_ = -1;
  int64_t spawnedAt_ = 0;
  int64_t exitedAt_ = 0;
  std::atomic<int64_t> markAt_{0};
  std::thread console_;
};

int64_t MonotonicNs();
void SleepMs(int ms);

}  // namespace vzbench

#endif  // VZ_BENCH_DRIVER_CORE_CHILD_H_

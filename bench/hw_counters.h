// Instructions and cycles of every thread of this process between Start and
// Stop, from the kernel's hardware counters (perf_event_open), one counter
// pair per thread that exists at Start, summed at Stop. Where the kernel
// refuses them (perf_event_paranoid, a virtual machine without a PMU) the
// figures are "n/a" and Reason() says why.
#ifndef VZ_BENCH_HW_COUNTERS_H_
#define VZ_BENCH_HW_COUNTERS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vzbench {

class HwCounters {
 public:
  HwCounters() = default;
  HwCounters(const HwCounters&) = delete;
  HwCounters& operator=(const HwCounters&) = delete;
  ~HwCounters();

  // Opens and starts the counters; false (and Reason()) when refused.
  bool Start();
  // Stops them and sums what every thread counted.
  void Stop();
  bool ok() const { return ok_; }
  uint64_t instructions() const { return instructions_; }
  uint64_t cycles() const { return cycles_; }
  const std::string& Reason() const { return reason_; }
  // "instr_per_<what>=%.0f cycles_per_<what>=%.0f", or n/a for both.
  std::string Fields(const char* what, double units) const;

  // The voluntary context switches of every thread of this process so far
  // (each one a sleep that a wake-up ends), from /proc; no counter needed.
  static uint64_t VoluntarySwitches();

  // Why this process cannot count, or "" when it can (one trial counter).
  static std::string Unavailable();

 private:
  void Close();

  std::vector<int> fds_;  // instructions, cycles, per thread
  bool ok_ = false;
  uint64_t instructions_ = 0;
  uint64_t cycles_ = 0;
  std::string reason_;
};

}  // namespace vzbench

#endif  // VZ_BENCH_HW_COUNTERS_H_

// Lets a repeated report through at most once per interval.
#ifndef VZ_BASE_INTERVAL_LIMITER_H_
#define VZ_BASE_INTERVAL_LIMITER_H_

#include <atomic>
#include <cstdint>

// Any thread, lock-free. The first call passes; after that one call per
// `intervalNs` passes, and the calls turned away meanwhile are counted, so
// that the one that passes can say how many there were.
class IntervalLimiter {
 public:
  explicit IntervalLimiter(int64_t intervalNs) : intervalNs_(intervalNs) {}

  // True when the caller reports now, at steady time `now` (ns); `skipped`
  // is then the number of calls turned away since the previous report.
  bool Allow(int64_t now, uint64_t& skipped) {
    int64_t due = next_.load(std::memory_order_relaxed);
    if (now < due || !next_.compare_exchange_strong(
                         due, now + intervalNs_, std::memory_order_relaxed)) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    skipped = skipped_.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  const int64_t intervalNs_;
  std::atomic<int64_t> next_{INT64_MIN};
  std::atomic<uint64_t> skipped_{0};
};

#endif  // VZ_BASE_INTERVAL_LIMITER_H_

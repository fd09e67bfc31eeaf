// Counts refusals and says when a line may report them: at most one line per
// interval, carrying the count since the line before.
#ifndef VZ_BASE_RATE_LIMITED_COUNT_H_
#define VZ_BASE_RATE_LIMITED_COUNT_H_

#include <atomic>
#include <cstdint>

#include "base/time_units.h"

namespace vz {

// Lock-free; any thread.
class RateLimitedCount {
 public:
  explicit constexpr RateLimitedCount(int64_t intervalNs)
      : intervalNs_(intervalNs) {}

  // Counts one event at `now`. True when a line is due: `count` is then the
  // number of events since the last line, this one included. The first event
  // is always reported.
  bool Count(uint64_t& count, int64_t now = SteadyNowNs()) {
    pending_.fetch_add(1, std::memory_order_relaxed);
    int64_t next = nextLineAt_.load(std::memory_order_relaxed);
    if (now < next) return false;
    if (!nextLineAt_.compare_exchange_strong(next, now + intervalNs_,
                                             std::memory_order_relaxed)) {
      return false;
    }
    count = pending_.exchange(0, std::memory_order_relaxed);
    return count != 0;
  }

 private:
  const int64_t intervalNs_;
  std::atomic<uint64_t> pending_{0};
  std::atomic<int64_t> nextLineAt_{0};
};

}  // namespace vz

#endif  // VZ_BASE_RATE_LIMITED_COUNT_H_

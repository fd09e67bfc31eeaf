// A log line at a bounded rate: the first of a kind at once, later ones at
// most once an interval, each saying how many happened since the last.
#ifndef VZ_MEDIA_RATE_LOG_H_
#define VZ_MEDIA_RATE_LOG_H_

#include <vuzozor/locking.h>

#include <chrono>
#include <cstdint>

namespace vzmedia {

class RateLimitedCount {
 public:
  explicit RateLimitedCount(std::chrono::seconds interval)
      : interval_(interval) {}

  // Counts one; true when the caller should log now, with `count` the
  // number since the last line (this one included).
  bool Tick(uint64_t& count) VZ_EXCLUDES(mutex_) {
    vuzozor::MutexLock lock(mutex_);
    ++pending_;
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < interval_) return false;
    logged_ = true;
    last_ = now;
    count = pending_;
    pending_ = 0;
    return true;
  }

 private:
  const std::chrono::seconds interval_;
  vuzozor::Mutex mutex_;
  bool logged_ VZ_GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point last_ VZ_GUARDED_BY(mutex_);
  uint64_t pending_ VZ_GUARDED_BY(mutex_) = 0;
};

}  // namespace vzmedia

#endif  // VZ_MEDIA_RATE_LOG_H_

// Lets the monitor see a plugin call that holds up the dispatch loop.
#ifndef VZ_BASE_CALL_WATCH_H_
#define VZ_BASE_CALL_WATCH_H_

#include <time.h>

#include <atomic>
#include <cstdint>

#include "base/time_units.h"

namespace vz {

// Steady-clock nanoseconds from the coarse monotonic clock: the same clock
// as the core's Now(), read in a few nanoseconds instead of a few tens, and
// precise to a few milliseconds, which is plenty for timing stalls. Any
// thread.
inline int64_t CoarseNowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// One thread makes the calls (Begin/End), another looks at them (Check).
// Lock-free: a few atomic stores per call on the calling thread.
class CallWatch {
 public:
  // Calls that run longer than this are reported.
  static constexpr int64_t kStallNs = 5'000'000'000;

  struct Call {
    const char* plugin;  // the plugin's file name; lives while the call runs
    const char* entry;   // "Write", "IOCTL"
    int64_t startedAt;   // steady-clock ns
  };

  // Calling thread, right before the call. `startedAt` must not be 0.
  void Begin(const char* plugin, const char* entry, int64_t startedAt) {
    plugin_.store(plugin, std::memory_order_release);
    entry_.store(entry, std::memory_order_release);
    state_.store(startedAt * 2, std::memory_order_release);
  }

  // Calling thread: a start time for Begin, from CoarseNowNs() but strictly
  // increasing, because Check tells one call from the next by it.
  int64_t NextStartTime() { return NextStartTime(CoarseNowNs()); }
  // The same from `now`, a reading of CoarseNowNs() the caller made.
  int64_t NextStartTime(int64_t now) {
    if (now <= lastStart_) now = lastStart_ + 1;
    lastStart_ = now;
    return now;
  }

  // Calling thread, right after the call: true when Check reported it as
  // stalled (the caller then reports its return); `call` says which it was.
  // One locked instruction a call.
  bool End(Call& call) {
    const int64_t state = state_.exchange(0, std::memory_order_acq_rel);
    call = {plugin_.load(std::memory_order_relaxed),
            entry_.load(std::memory_order_relaxed), state >> 1};
    return (state & kReported) != 0;
  }

  // Any thread: whether the call in progress, if any, has run for more than
  // kStallNs at `now`; unlike Check, for as long as it runs.
  bool Stalled(int64_t now) const {
    const int64_t state = state_.load(std::memory_order_acquire);
    return state != 0 && now - (state >> 1) > kStallNs;
  }

  // Watching thread: true, once per call, when the call in progress has run
  // for more than kStallNs at `now`; `call` then describes it.
  bool Check(int64_t now, Call& call) {
    int64_t state = state_.load(std::memory_order_acquire);
    if (state == 0 || (state & kReported) != 0) return false;
    const int64_t started = state >> 1;
    if (now - started <= kStallNs) return false;
    // Acquire: a name stored by a later call makes the exchange below see
    // that the call it was read for has ended.
    call = {plugin_.load(std::memory_order_acquire),
            entry_.load(std::memory_order_acquire), started};
    // The call is reported only if it is still the one read above and no
    // report of it came first: its End, a later Begin or another Check
    // changed the word otherwise. Start times never repeat, so an equal word
    // is the same call.
    return state_.compare_exchange_strong(state, state | kReported,
                                          std::memory_order_acq_rel);
  }

 private:
  static constexpr int64_t kReported = 1;

  std::atomic<const char*> plugin_{nullptr};
  std::atomic<const char*> entry_{nullptr};
  // The start of the call in progress (steady-clock ns) doubled, its low bit
  // set once Check has reported it; 0: no call in progress. One word, so
  // that End and Check agree on whether a call was reported.
  std::atomic<int64_t> state_{0};
  int64_t lastStart_ = 0;  // calling thread only
};

}  // namespace vz

#endif  // VZ_BASE_CALL_WATCH_H_

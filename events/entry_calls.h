// The calls of the plugin-event entry in progress, so that the bus is never
// destroyed under one. A plugin thread the core does not stop (a refused
// plugin's, which the header allows to run on) may call the entry at any
// time, also while the bus goes away and after.
#ifndef VZ_EVENTS_ENTRY_CALLS_H_
#define VZ_EVENTS_ENTRY_CALLS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vz {

// Lock-free, and constant-initialized: a static one outlives every bus, and
// its destruction does nothing. The count is spread over lines of their own,
// one per group of threads, so that posting threads do not share one line.
class EntryCalls {
 public:
  // Any thread, around a call of the entry. Calls nest (a log line of the
  // core inside a call).
  void Enter() { Slot().fetch_add(1, std::memory_order_seq_cst); }
  void Leave() { Slot().fetch_sub(1, std::memory_order_release); }

  // After the entry's target was taken away (with a seq_cst store), so that
  // no call that begins from now on reaches it: true once no call that may
  // have seen the target is still in progress, waiting at most `timeout`.
  // A call that began after the store sees it gone and leaves at once.
  bool WaitForNoneFor(std::chrono::milliseconds timeout) const;

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Counter {
    std::atomic<int64_t> calls{0};
  };

  std::atomic<int64_t>& Slot();
  int64_t InProgress() const;

  Counter counters_[kSlots];
};

}  // namespace vz

#endif  // VZ_EVENTS_ENTRY_CALLS_H_

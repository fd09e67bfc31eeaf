// What the dispatch loop reports while the event queue is at its bound: the
// posts refused there, by source, and the subscribers whose Write calls take
// the loop's time.
#ifndef VZ_EVENTS_OVERLOAD_REPORT_H_
#define VZ_EVENTS_OVERLOAD_REPORT_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Posts refused at the bound, counted by source. Any thread; its own lock,
// taken only on a refusal. Sources past the first kSources are counted
// together.
class PostRefusals {
 public:
  static constexpr std::size_t kSources = 8;

  struct Source {
    uint32_t source = 0;
    uint64_t posts = 0;     // every refused post, its log lines included
    uint64_t logLines = 0;  // log lines whose queued copy was dropped
  };
  struct Counts {
    std::array<Source, kSources> sources{};
    std::size_t used = 0;
    uint64_t otherPosts = 0;  // of sources past the first kSources
    uint64_t total = 0;
  };

  void Count(uint32_t source, bool logLine) EXCLUDES(mutex_);
  // Without the lock: whether a refusal was counted since the last Take.
  bool pending() const { return pending_.load(std::memory_order_relaxed); }
  // The counts since the last Take; they start again from zero.
  Counts Take() EXCLUDES(mutex_);
  // Every refusal since the start. Any thread.
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  Mutex mutex_;
  Counts counts_ GUARDED_BY(mutex_);
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> total_{0};
};

// The time each subscriber spent in Write, summed over a report's interval.
// One thread (the dispatch loop's); allocates nothing. Subscribers past the
// first kSubscribers are not timed.
class SubscriberTimes {
 public:
  static constexpr std::size_t kSubscribers = 32;

  struct Subscriber {
    uint32_t pluginId = 0;
    const char* fileName = nullptr;  // lives as long as the plugin's record
    int64_t ns = 0;
    uint64_t calls = 0;
  };

  void Add(uint32_t pluginId, const char* fileName, int64_t ns);
  // The one with the most time, or one with a null fileName when none.
  Subscriber Slowest() const;
  void Clear() { used_ = 0; }

 private:
  std::array<Subscriber, kSubscribers> subscribers_{};
  std::size_t used_ = 0;
};

}  // namespace vz

#endif  // VZ_EVENTS_OVERLOAD_REPORT_H_

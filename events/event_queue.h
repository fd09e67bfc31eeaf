// The event queue: records posted through the plugin-event entry that wait
// for the dispatch loop, and whether that loop sleeps waiting for one.
#ifndef VZ_EVENTS_EVENT_QUEUE_H_
#define VZ_EVENTS_EVENT_QUEUE_H_

#include <vuzozor/plugin_api.h>

#include <atomic>
#include <cstddef>
#include <vector>

// Guarded by the core's event-queue lock, which every caller holds, except
// for MaybeNonEmpty.
//
// The records sit in a vector that the dispatch loop swaps out whole: one
// acquisition of the lock hands it every queued record, in order, and the
// loop delivers them one by one without the lock. The loop hands its empty
// vector back in the swap, so both keep their storage and steady traffic
// allocates nothing, under the lock or outside it.
class EventQueue {
 public:
  EventQueue() { records_.reserve(kInitialRecords); }

  // Appends a copy of `record`. True when the dispatch loop is waiting for a
  // record: the caller then notifies the event-queue condition (after
  // unlocking). Only the first post after the loop began to wait is told
  // so; the others need not wake it again.
  bool Push(const _EventParmsIn& record) {
    records_.push_back(record);
    count_.store(records_.size(), std::memory_order_release);
    const bool wake = waiting_;
    waiting_ = false;
    return wake;
  }

  bool empty() const { return records_.empty(); }

  // The dispatch loop, right before it waits on the event-queue condition.
  void MarkWaiting() { waiting_ = true; }

  // The dispatch loop: swaps every queued record, in order, into `batch`,
  // which must be empty, and the queue gets batch's storage.
  void TakeAll(std::vector<_EventParmsIn>& batch) {
    records_.swap(batch);
    count_.store(0, std::memory_order_relaxed);
    waiting_ = false;
  }

  // Without the lock: false only when the queue was empty a moment ago.
  // Lets the dispatch loop watch for posts without taking the lock.
  bool MaybeNonEmpty() const {
    return count_.load(std::memory_order_acquire) != 0;
  }

  // Records still queued when the core is destroyed.
  std::vector<_EventParmsIn>::const_iterator begin() const {
    return records_.begin();
  }
  std::vector<_EventParmsIn>::const_iterator end() const {
    return records_.end();
  }

  static constexpr std::size_t kInitialRecords = 256;

 private:
  std::vector<_EventParmsIn> records_;
  std::atomic<std::size_t> count_{0};  // records_.size(), readable unlocked
  bool waiting_ = false;
};

#endif  // VZ_EVENTS_EVENT_QUEUE_H_

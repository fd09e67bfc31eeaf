// The event queue: records posted through the plugin-event entry that wait
// for the dispatch loop, whether that loop sleeps waiting for one, and the
// bound on what the bus holds.
#ifndef VZ_EVENTS_EVENT_QUEUE_H_
#define VZ_EVENTS_EVENT_QUEUE_H_

#include <vuzozor/plugin_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz {

// What the queue and the dispatch loop's batch may hold together: records,
// and bytes (each record's own size plus its copy of the data). The core's
// documents may go past it; nothing else does.
struct QueueBounds {
  // A slow subscriber beside a fast producer fills the queue in well under
  // a second; this many records are a few seconds of a busy server's
  // traffic, a few tens of MiB of records, and what the stop's drain can
  // still hope to deliver.
  static constexpr std::size_t kDefaultRecords = std::size_t{1} << 18;
  // A quarter of the heap limit of the memory throttling: the queue alone
  // never pushes the core into throttling, and leaves the plugins' own
  // memory and their kept blocks three quarters of it.
  static constexpr uint64_t kHeapShare = 4;

  std::size_t records = kDefaultRecords;
  uint64_t bytes = 0x80000000u / kHeapShare;

  static QueueBounds ForHeapLimit(uint64_t heapLimit) {
    QueueBounds bounds;
    bounds.bytes = heapLimit / kHeapShare;
    return bounds;
  }
};

// Guarded by the core's event-queue lock, which every caller holds, except
// for MaybeNonEmpty and MaybeFull.
//
// The records sit in a vector that the dispatch loop swaps out whole: one
// acquisition of the lock hands it every queued record, in order, and the
// loop delivers them one by one without the lock. The loop hands its empty
// vector back in the swap, so both keep their storage and steady traffic
// allocates nothing, under the lock or outside it.
//
// The bound counts what the queue holds and what the loop took with its last
// TakeAll and has not yet given back with Credit or BatchDone: the records
// of a batch are freed as they are delivered, but are counted until then.
class EventQueue {
 public:
  explicit EventQueue(QueueBounds bounds = {}) : bounds_(bounds) {
    records_.reserve(kInitialRecords);
  }

  // The part of the byte bound a record takes.
  static uint64_t CostOf(const _EventParmsIn& record) {
    return sizeof record + record.length;
  }

  // Appends a copy of `record`, unless `bounded` and it would take the bus
  // past its bound: false then, with nothing done. `wake` says whether the
  // dispatch loop is waiting for a record: the caller then notifies the
  // event-queue condition (after unlocking). Only the first post after the
  // loop began to wait is told so; the others need not wake it again.
  bool Push(const _EventParmsIn& record, bool bounded, bool& wake) {
    const uint64_t cost = CostOf(record);
    if (bounded && (records_.size() + batchRecords_ >= bounds_.records ||
                    queuedBytes_ + batchBytes_ + cost > bounds_.bytes)) {
      // With nothing held, nothing would clear it: a record too large for
      // the bound on its own is refused alone.
      if (records_.size() + batchRecords_ != 0 &&
          !full_.load(std::memory_order_relaxed)) {
        full_.store(true, std::memory_order_relaxed);
      }
      wake = false;
      return false;
    }
    records_.push_back(record);
    PrefetchNextSlot();
    queuedBytes_ += cost;
    count_.store(records_.size(), std::memory_order_release);
    wake = waiting_;
    waiting_ = false;
    return true;
  }

  // Without the lock: true when a bounded post was refused since the bus
  // last had room. Lets a post in a flood be refused before it copies.
  bool MaybeFull() const { return full_.load(std::memory_order_relaxed); }

  // The dispatch loop gives back `records` delivered records of its batch,
  // `bytes` of the bound between them.
  void Credit(std::size_t records, uint64_t bytes) {
    NoteHeld();
    batchRecords_ -= records;
    batchBytes_ -= bytes;
    ClearFull();
  }
  // The dispatch loop is done with its whole batch.
  void BatchDone() {
    if (batchRecords_ == 0 && batchBytes_ == 0) return;
    NoteHeld();
    batchRecords_ = 0;
    batchBytes_ = 0;
    ClearFull();
  }
  // What the batch still counts against the bound.
  std::size_t batchRecords() const { return batchRecords_; }
  const QueueBounds& bounds() const { return bounds_; }
  std::size_t size() const { return records_.size(); }
  // Records queued or in the loop's batch, as the bound counts them.
  std::size_t held() const { return records_.size() + batchRecords_; }
  // The most records held at once since the last call; starts again from
  // what is held now.
  std::size_t TakeHighest() {
    NoteHeld();
    const std::size_t highest = highest_;
    highest_ = held();
    return highest;
  }
  uint64_t bytes() const { return queuedBytes_ + batchBytes_; }

  bool empty() const { return records_.empty(); }

  // The dispatch loop, right before it waits on the event-queue condition.
  void MarkWaiting() { waiting_ = true; }

  // The dispatch loop: swaps every queued record, in order, into `batch`,
  // which must be empty, and the queue gets batch's storage. The batch
  // counts against the bound until it is credited back.
  void TakeAll(std::vector<_EventParmsIn>& batch) {
    records_.swap(batch);
    batchRecords_ += batch.size();
    batchBytes_ += queuedBytes_;
    queuedBytes_ = 0;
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
  // What is held only grows with posts and only shrinks here, in the
  // dispatch loop's Credit and BatchDone: noting it right before each
  // shrink finds every peak without a cost per post.
  void NoteHeld() {
    const std::size_t now = held();
    if (now > highest_) highest_ = now;
  }

  // Asks for the lines of the slot that the next post will write, for
  // writing. The dispatch loop read them last (the two vectors take turns),
  // so a post that found them in the loop's cache would wait for them at its
  // lock's release, a locked instruction; fetched now, they come while the
  // poster does other work. A hint only: it changes nothing else.
  void PrefetchNextSlot() const {
#if defined(__x86_64__) || defined(__i386__)
    const std::size_t next = records_.size();
    if (next >= records_.capacity()) return;
    const char* slot = reinterpret_cast<const char*>(records_.data() + next);
    for (std::size_t at = 0; at < sizeof(_EventParmsIn); at += 64) {
      // PREFETCHW; a no-op on processors without it.
      asm volatile("prefetchw %0" : : "m"(slot[at]));
    }
#endif
  }

  // Written only when it changes, so that it stays in the posters' caches.
  void ClearFull() {
    if (full_.load(std::memory_order_relaxed)) {
      full_.store(false, std::memory_order_relaxed);
    }
  }

  // What every post and every batch writes, on one cache line: a post and
  // the loop pass no other line between them.
  alignas(64) std::vector<_EventParmsIn> records_;
  std::atomic<std::size_t> count_{0};  // records_.size(), readable unlocked
  uint64_t queuedBytes_ = 0;           // CostOf of the records in records_
  std::size_t batchRecords_ = 0;
  uint64_t batchBytes_ = 0;
  bool waiting_ = false;
  // Read by posts, written rarely (full_) or never (bounds_).
  alignas(64) const QueueBounds bounds_;
  std::atomic<bool> full_{false};
  // The dispatch loop's and the statistics' (TakeHighest), per batch.
  alignas(64) std::size_t highest_ = 0;
};

}  // namespace vz

#endif  // VZ_EVENTS_EVENT_QUEUE_H_

// The bounded queue between Write, on the core's main thread, and the
// bridge's worker thread, which publishes. Write never waits for the
// network: when the queue is full the oldest entries are dropped, and
// counted.
#ifndef VZ_BRIDGES_MQTT_OUTBOX_H_
#define VZ_BRIDGES_MQTT_OUTBOX_H_

#include <vuzozor/locking.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "envelope.h"

namespace vzmqtt {

class Outbox {
 public:
  // At most `limit` entries and `bytes` bytes (OutgoingEvent::Bytes) at once.
  Outbox(std::size_t limit, std::size_t bytes);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Any thread. Queues `event`, dropping the oldest entries to make room.
  void Push(OutgoingEvent&& event) VZ_EXCLUDES(mutex_);
  // Worker: the oldest entry, if any; false when empty.
  bool TakeFront(OutgoingEvent* event) VZ_EXCLUDES(mutex_);
  // Worker: the oldest entries, `max` at most, appended to `batch`; one
  // lock for them all, which Write then waits for but once.
  void TakeBatch(std::size_t max, std::deque<OutgoingEvent>* batch)
      VZ_EXCLUDES(mutex_);
  // Worker: puts back an entry it took but could not hand over.
  void PutBack(OutgoingEvent&& event) VZ_EXCLUDES(mutex_);
  // Counts events lost outside the queue (too large, refused, unsent).
  void CountDropped(uint64_t count) VZ_EXCLUDES(mutex_);
  // Drops that were not reported yet, and resets that count.
  uint64_t TakeUnreported() VZ_EXCLUDES(mutex_);
  uint64_t droppedTotal() VZ_EXCLUDES(mutex_);
  std::size_t size() VZ_EXCLUDES(mutex_);
  std::size_t bytes() VZ_EXCLUDES(mutex_);

  // Worker: poll wakeFd() for reading. ArmWake() asks the next Push to wake
  // it (false when entries are already waiting); Wake() wakes it now;
  // Drain() takes the wake-up back after poll returned.
  int wakeFd() const { return wakeFd_; }
  bool ArmWake() VZ_EXCLUDES(mutex_);
  void Wake();
  void Drain() VZ_EXCLUDES(mutex_);

 private:
  const std::size_t limit_;
  const std::size_t byteLimit_;
  const int wakeFd_;  // eventfd, set at construction

  vuzozor::Mutex mutex_;
  std::deque<OutgoingEvent> queue_ VZ_GUARDED_BY(mutex_);
  std::size_t bytes_ VZ_GUARDED_BY(mutex_) = 0;
  uint64_t dropped_ VZ_GUARDED_BY(mutex_) = 0;
  uint64_t unreported_ VZ_GUARDED_BY(mutex_) = 0;
  bool armed_ VZ_GUARDED_BY(mutex_) = false;
};

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_OUTBOX_H_

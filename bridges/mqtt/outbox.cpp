/*
 * Events queue under one mutex, with a byte total kept in step with each insert and removal, and
 * an eventfd lets the consumer sleep in poll until there is work. The consumer calls ArmWake,
 * polls if it returned true, then calls Drain and takes entries.
 */
#include "outbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vzmqtt {

Outbox::Outbox(std::size_t limit, std::size_t bytes)
    : limit_(limit),
      byteLimit_(bytes),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Outbox::~Outbox() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void Outbox::Push(OutgoingEvent&& event) {
  bool wake = false;
  {
    vuzozor::MutexLock lock(mutex_);
    bytes_ += event.Bytes();
    queue_.push_back(std::move(event));
    // The newest entry stays even if it alone exceeds the byte limit. With a limit of 100 bytes,
    // 60 queued and 50 pushed make 110, so the 60 go.
    while (queue_.size() > 1 &&
           (queue_.size() > limit_ || bytes_ > byteLimit_)) {
      bytes_ -= queue_.front().Bytes();
      queue_.pop_front();
      ++dropped_;
      ++unreported_;
    }
    // Reading and clearing the flag under the lock gives one wake-up per arming, however many
    // pushes follow.
    wake = armed_;
    armed_ = false;
  }
  if (wake) Wake();
}

bool Outbox::TakeFront(OutgoingEvent* event) {
  vuzozor::MutexLock lock(mutex_);
  if (queue_.empty()) return false;
  *event = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= event->Bytes();
  return true;
}

void Outbox::TakeBatch(std::size_t max, std::deque<OutgoingEvent>* batch) {
  vuzozor::MutexLock lock(mutex_);
  for (; max > 0 && !queue_.empty(); --max) {
    bytes_ -= queue_.front().Bytes();
    batch->push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void Outbox::PutBack(OutgoingEvent&& event) {
  vuzozor::MutexLock lock(mutex_);
  bytes_ += event.Bytes();
  queue_.push_front(std::move(event));
}

void Outbox::CountDropped(uint64_t count) {
  vuzozor::MutexLock lock(mutex_);
  dropped_ += count;
  unreported_ += count;
}

uint64_t Outbox::TakeUnreported() {
  vuzozor::MutexLock lock(mutex_);
  return std::exchange(unreported_, 0);
}

uint64_t Outbox::droppedTotal() {
  vuzozor::MutexLock lock(mutex_);
  return dropped_;
}

std::size_t Outbox::size() {
  vuzozor::MutexLock lock(mutex_);
  return queue_.size();
}

std::size_t Outbox::bytes() {
  vuzozor::MutexLock lock(mutex_);
  return bytes_;
}

bool Outbox::ArmWake() {
  vuzozor::MutexLock lock(mutex_);
  // Checked under the lock Push takes, so no event can slip in between the check and the arming.
  if (!queue_.empty()) return false;
  armed_ = true;
  return true;
}

void Outbox::Wake() {
  const uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Outbox::Drain() {
  uint64_t count = 0;
  // One read resets the counter, however many wakes it holds; with none, the non-blocking read
  // fails and the loop ends.
  while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  vuzozor::MutexLock lock(mutex_);
  armed_ = false;
}

}  // namespace vzmqtt

#include "reply_book.h"

#include <algorithm>

#include "bus_event.h"

namespace vzmqtt {

uint32_t ReplyBook::Open(ReplyDestination to, Clock::time_point now) {
  vuzozor::MutexLock lock(mutex_);
  while (!open_.empty() &&
         (open_.size() >= kOpen || open_.front().until <= now)) {
    open_.pop_front();
  }
  // The bridge's own streams carry its plugin number in the high half, so
  // that they stand apart from the streams of others.
  next_ = next_ % 0xFFFFu + 1;
  const uint32_t stream = kBridgeId | next_;
  open_.push_back({stream, now + kAnswerWindow, std::move(to)});
  return stream;
}

void ReplyBook::Close(uint32_t stream) {
  vuzozor::MutexLock lock(mutex_);
  open_.erase(
      std::remove_if(open_.begin(), open_.end(),
                     [stream](const Entry& e) { return e.stream == stream; }),
      open_.end());
}

bool ReplyBook::Answers(uint32_t stream, Clock::time_point now) {
  vuzozor::MutexLock lock(mutex_);
  for (const Entry& entry : open_) {
    if (entry.stream == stream) return entry.until > now;
  }
  return false;
}

bool ReplyBook::Find(uint32_t stream, Clock::time_point now,
                     ReplyDestination* to) {
  vuzozor::MutexLock lock(mutex_);
  for (const Entry& entry : open_) {
    if (entry.stream != stream) continue;
    // A little beyond the window: the data was taken in time by Write.
    if (entry.until + kAnswerWindow <= now) return false;
    *to = entry.to;
    return true;
  }
  return false;
}

}  // namespace vzmqtt

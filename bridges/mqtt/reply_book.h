// The direct requests a command made that may still answer: each gets a
// stream of its own, and what a reader posts on that stream from its Read
// (its carrier thread) goes back as the command's data, to where its result
// went. Write (the core's main thread) asks whether a stream is one of them;
// the worker thread opens them and finds where their data goes.
#ifndef VZ_BRIDGES_MQTT_REPLY_BOOK_H_
#define VZ_BRIDGES_MQTT_REPLY_BOOK_H_

#include <vuzozor/locking.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace vzmqtt {

struct ReplyDestination {
  std::string topic;
  std::string correlation;
  bool hasCorrelation = false;
  std::string id;  // as JSON, "" without one
};

class ReplyBook {
 public:
  using Clock = std::chrono::steady_clock;
  // A reader answers within this time, or its data is no longer taken.
  static constexpr std::chrono::seconds kAnswerWindow{10};
  // Requests that may still answer; a new one beyond it ends the oldest.
  static constexpr std::size_t kOpen = 64;

  // Worker. A stream for a new request (never 0), its data going to `to`.
  uint32_t Open(ReplyDestination to, Clock::time_point now) VZ_EXCLUDES(mutex_);
  // Worker: the core refused the request; nothing can answer on `stream`.
  void Close(uint32_t stream) VZ_EXCLUDES(mutex_);
  // Main thread: whether an event on `stream` answers an open request.
  bool Answers(uint32_t stream, Clock::time_point now) VZ_EXCLUDES(mutex_);
  // Worker: where the data on `stream` goes; false when it no longer may.
  bool Find(uint32_t stream, Clock::time_point now, ReplyDestination* to)
      VZ_EXCLUDES(mutex_);

 private:
  struct Entry {
    uint32_t stream;
    Clock::time_point until;
    ReplyDestination to;
  };

  vuzozor::Mutex mutex_;
  std::deque<Entry> open_ VZ_GUARDED_BY(mutex_);  // oldest first
  uint32_t next_ VZ_GUARDED_BY(mutex_) = 0;
};

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_REPLY_BOOK_H_

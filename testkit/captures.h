// What the plugins did, in order, and the waits for it.
#ifndef VZ_TESTKIT_CAPTURES_H_
#define VZ_TESTKIT_CAPTURES_H_

#include <vuzozor/testkit.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// True when `capture` is what `match` asks for.
bool CaptureMatches(const vzh_capture& capture, const vzh_match& match);

// A short description of `match` for messages: {log, text "x"}.
std::string DescribeMatch(const vzh_match& match);

// Thread-safe: plugin threads record while the test waits. A capture's
// fields never change once it is complete, and it lives as long as the
// Captures, so the test reads it without the lock.
class Captures {
 public:
  // The capture's number, for Complete. It is in order from now on; an
  // incomplete capture (a call still in the core) holds up every wait that
  // reaches it.
  std::size_t Begin(vzh_capture capture, std::string plugin, const void* data,
                    uint32_t length) EXCLUDES(mutex_);
  void Complete(std::size_t index, int32_t result) EXCLUDES(mutex_);
  // Begin and Complete at once.
  void Add(vzh_capture capture, std::string plugin, const void* data,
           uint32_t length) EXCLUDES(mutex_);

  // The next complete capture after the last one Expect returned that
  // matches, waiting until `deadline`; null then, after printing on stderr
  // what came instead.
  const vzh_capture* Expect(const vzh_match& match,
                            std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mutex_);
  // True when no matching capture comes before `deadline`; Expect's
  // position does not move.
  bool ExpectNone(const vzh_match& match,
                  std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mutex_);

  std::size_t size() const EXCLUDES(mutex_);
  // Null past the end or while the capture is incomplete.
  const vzh_capture* At(std::size_t index) const EXCLUDES(mutex_);

 private:
  struct Record {
    vzh_capture view;
    std::string plugin;
    std::string bytes;  // the NUL after the data is std::string's
    bool complete = false;
  };
  // The first matching record from `from` on: its index, or records_.size()
  // when the records end or an incomplete one comes first (unless
  // `skipIncomplete`).
  std::size_t FindFrom(std::size_t from, const vzh_match& match,
                       bool skipIncomplete = false) const REQUIRES(mutex_);
  // What came from `from` on, one line each, for a wait that missed.
  std::string DescribeFrom(std::size_t from) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  CondVar changed_{&mutex_};
  std::deque<std::unique_ptr<Record>> records_ GUARDED_BY(mutex_);
  // Where Expect goes on from.
  std::size_t next_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vz

#endif  // VZ_TESTKIT_CAPTURES_H_

// The last failed save of each file, for the statistics document.
#ifndef VZ_XML_SAVE_FAILURES_H_
#define VZ_XML_SAVE_FAILURES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Thread-safe; its own lock, taken only on a failure and when read. A later
// success leaves a file's entry as it is: it tells of the last failure, not
// of the file's state.
class SaveFailures {
 public:
  // The core saves two files; a test or a future file more has room, and
  // failures of further names are dropped and counted.
  static constexpr std::size_t kFiles = 16;
  // A reason is cut to this many bytes: the save's messages are a few tens.
  static constexpr std::size_t kReasonBytes = 512;

  struct Failure {
    std::string file;
    int64_t time = 0;  // wall-clock seconds since the epoch
    std::string reason;
  };

  // The save of `file` failed at `time` because of `reason`; replaces the
  // file's last failure.
  void Record(const std::string& file, int64_t time, const std::string& reason)
      EXCLUDES(mutex_);
  // Each file's last failure, in the order the files first failed.
  std::vector<Failure> Snapshot() const EXCLUDES(mutex_);
  // Failures of files past the first kFiles since the start.
  uint64_t dropped() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::vector<Failure> failures_ GUARDED_BY(mutex_);
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vz

#endif  // VZ_XML_SAVE_FAILURES_H_

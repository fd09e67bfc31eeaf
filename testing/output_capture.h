// Reads what a child writes to a pipe or a pseudo-terminal, on a thread of
// its own, and keeps it for waits and checks.
#ifndef VZ_TESTING_OUTPUT_CAPTURE_H_
#define VZ_TESTING_OUTPUT_CAPTURE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "testing/timeouts.h"

namespace vz::vztest {

class OutputCapture {
 public:
  OutputCapture() = default;
  // Joins the reader and closes the descriptor.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Reads `fd`, which the capture owns from now on, until end of file (or
  // EIO, once a terminal's last writer has closed). When `mark` is not
  // empty, markSeenAt() tells when it first showed. Called once.
  void Start(int fd, std::string mark = "");
  // Waits until the reader has ended: every writer has gone.
  void Join();

  std::string Text();
  // Waits until the text holds `text` after byte `from`; true if so.
  bool WaitFor(const std::string& text, milliseconds timeout,
               std::size_t from = 0);
  // MonotonicNs() when the reader first saw the mark, 0 until then.
  int64_t markSeenAt() const { return markAt_.load(); }

 private:
  int fd_ = -1;
  std::string mark_;    // set before the reader starts
  std::thread reader_;  // started and joined by the owner's thread
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string text_;  // guarded by mutex_
  std::atomic<int64_t> markAt_{0};
};

}  // namespace vz::vztest

#endif  // VZ_TESTING_OUTPUT_CAPTURE_H_

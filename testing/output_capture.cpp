/*
 * Drains a descriptor on a thread of its own, so that the writer is not held up by a full pipe,
 * while other threads copy the collected text or wait for it to grow under mutex_.
 */
#include "testing/output_capture.h"

#include <unistd.h>

#include <cerrno>

#include "testing/child_process.h"

namespace vz::vztest {

OutputCapture::~OutputCapture() {
  // The reader uses fd_ until it ends, so it is joined before the close; this blocks until read
  // reports the end of the output or an error.
  Join();
  if (fd_ != -1) close(fd_);
}

void OutputCapture::Start(int fd, std::string mark) {
  fd_ = fd;
  mark_ = std::move(mark);
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EOF, or EIO once a terminal's last writer closes
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buffer, static_cast<std::size_t>(n));
      // The whole text is searched, as the mark may be split between two reads; only its first
      // sighting is timed.
      if (!mark_.empty() && markAt_.load() == 0 &&
          text_.find(mark_) != std::string::npos) {
        markAt_ = MonotonicNs();
      }
      grew_.notify_all();
    }
  });
}

void OutputCapture::Join() {
  if (reader_.joinable()) reader_.join();
}

std::string OutputCapture::Text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

bool OutputCapture::WaitFor(const std::string& text, milliseconds timeout,
                            std::size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  return grew_.wait_for(lock, timeout, [&] {
    return text_.size() > from && text_.find(text, from) != std::string::npos;
  });
}

}  // namespace vz::vztest

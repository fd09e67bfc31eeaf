#include "tools/rodere/console_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace rodere {
namespace {

// A longer line is written out in pieces rather than held back.
constexpr std::size_t kLongestLine = 8192;
// Read at most this much at one wake before writing it out and going back
// to the poll: a core that writes without pause then neither grows the
// copy's buffer nor keeps signals and the pipe waiting.
constexpr std::size_t kMostReadAtOnce = 64u << 10;

std::string WithoutColours(std::string_view line) {
  std::string plain;
  plain.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < line.size() &&
             ((line[end] >= '0' && line[end] <= '9') || line[end] == ';')) {
        ++end;
      }
      if (end < line.size() && line[end] == 'm') {
        i = end;
        continue;
      }
    }
    plain += line[i];
  }
  return plain;
}

}  // namespace

ConsoleCopy::~ConsoleCopy() { Close(); }

bool ConsoleCopy::CopyAvailable() {
  if (terminal_ < 0) return false;
  char buffer[4096];
  for (std::size_t taken = 0;;) {
    if (taken >= kMostReadAtOnce) {
      WriteLines(Lines::kWhole);
      return true;
    }
    ssize_t n = read(terminal_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      WriteLines(Lines::kWhole);
      return true;
    }
    // Linux reports EIO on the master once the last slave descriptor has
    // closed: the core and whatever it started have all gone.
    if (n < 0 && errno != EIO) {
      Complain(Priority::kErr, "rodere: cannot read the core's console: %s",
               std::strerror(errno));
    }
    WriteLines(Lines::kAllEnded);
    Close();
    return false;
  }
}

void ConsoleCopy::WriteLines(Lines which) {
  std::size_t end = pending_.rfind('\n');
  end = end == std::string::npos ? 0 : end + 1;
  if (which != Lines::kWhole || pending_.size() - end > kLongestLine) {
    end = pending_.size();
  }
  if (end == 0) return;
  for (std::size_t start = 0; start < end;) {
    std::size_t stop = pending_.find('\n', start);
    stop = stop == std::string::npos || stop >= end ? end : stop + 1;
    const std::string_view raw(pending_.data() + start, stop - start);
    start = stop;
    // A line is coloured at its start; a piece that goes on with one keeps
    // the priority of its start.
    if (!continuing_) priority_ = PriorityOfConsoleLine(raw);
    std::string line = WithoutColours(raw);
    const bool whole = !line.empty() && line.back() == '\n';
    if (!continuing_ && whole && report_ != nullptr) {
      report_->Note(priority_, line);
    }
    if (!whole && which == Lines::kAllEnded && start == end) line += '\n';
    if (!line.empty()) {
      Out().Write(priority_, line);
      continuing_ = line.back() != '\n';
    }
  }
  pending_.erase(0, end);
}

void ConsoleCopy::Close() {
  if (terminal_ >= 0) close(terminal_);
  terminal_ = -1;
}

}  // namespace rodere

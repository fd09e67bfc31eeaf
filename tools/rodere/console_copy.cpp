/*
 * Drains the non-blocking terminal into one pending buffer and writes that buffer to standard
 * output, stripping colour codes on the way. CopyAvailable reads until the terminal is empty or
 * has ended, then WriteLines decides how much of the buffer goes out and leaves the remainder for
 * a later call.
 */
#include "tools/rodere/console_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rodere {
namespace {

// A longer line is written out in pieces rather than held back.
constexpr std::size_t kLongestLine = 8192;

// A sequence is dropped when digits and semicolons alone stand between ESC [ and m:
// "\x1b[1;31mred" becomes "red", while "\x1b[2K" stays as it is.
std::string WithoutColours(const std::string& line) {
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
  for (;;) {
    ssize_t n = read(terminal_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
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
      std::fprintf(stderr, "rodere: cannot read the core's console: %s\n",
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
  // With "ab\ncd" pending, end is 3: kWhole writes "ab\n" and keeps "cd", the other modes take all
  // five characters.
  if (which != Lines::kWhole || pending_.size() - end > kLongestLine) {
    end = pending_.size();
  }
  if (end == 0) return;
  std::string lines = WithoutColours(pending_.substr(0, end));
  pending_.erase(0, end);
  // A remainder of nothing but colour codes ends here, so kAllEnded adds no blank line for it.
  if (lines.empty()) return;
  if (which == Lines::kAllEnded && lines.back() != '\n') lines += '\n';
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

void ConsoleCopy::Close() {
  if (terminal_ >= 0) close(terminal_);
  terminal_ = -1;
}

}  // namespace rodere

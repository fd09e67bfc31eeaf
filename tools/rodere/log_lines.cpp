#include "tools/rodere/log_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace rodere {
namespace {

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connected
// to the journal; a descriptor that matches it is that stream, one that
// does not has been redirected since.
bool IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode,
                  &end) != 2) {
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return static_cast<uintmax_t>(status.st_dev) == device &&
         static_cast<uintmax_t>(status.st_ino) == inode;
}

std::string Prefix(Priority priority, bool journal) {
  char text[64];
  if (journal) {
    std::snprintf(text, sizeof text, "<%d>", static_cast<int>(priority));
    return text;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::size_t n =
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z ", &local);
  return std::string(text, n) + PriorityName(priority) + ": ";
}

void WriteFormatted(LogStream& stream, Priority priority, const char* format,
                    va_list arguments) {
  // As long as the texts it is given: a refused packet argument is shown
  // whole.
  va_list again;
  va_copy(again, arguments);
  const int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (n < 0) return;
  std::string line(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, arguments);
  line.back() = '\n';
  stream.Write(priority, line);
}

}  // namespace

const char* PriorityName(Priority priority) {
  switch (priority) {
    case Priority::kCrit:
      return "crit";
    case Priority::kErr:
      return "err";
    case Priority::kWarning:
      return "warning";
    case Priority::kInfo:
      return "info";
    case Priority::kDebug:
      return "debug";
  }
  return "info";
}

Priority PriorityOfConsoleLine(std::string_view line) {
  // The core's time stamp starts with ESC [ 3 <colour> m; its colours by
  // band of 25 levels: 5 (0-24), 2 (25-49), 3 (50-74), 1 (75-100).
  if (line.size() < 5 || line.substr(0, 3) != "\x1b[3" || line[4] != 'm') {
    return Priority::kInfo;
  }
  switch (line[3]) {
    case '5':
      return Priority::kDebug;
    case '2':
      return Priority::kInfo;
    case '3':
      return Priority::kWarning;
    case '1':
      return Priority::kCrit;
    default:
      return Priority::kInfo;
  }
}

void LogStream::Write(Priority priority, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length =
        end == std::string_view::npos ? text.size() : end + 1;
    if (atLineStart_) {
      const std::string prefix = Prefix(priority, journal_);
      std::fwrite(prefix.data(), 1, prefix.size(), file_);
    }
    std::fwrite(text.data(), 1, length, file_);
    atLineStart_ = text[length - 1] == '\n';
    text.remove_prefix(length);
  }
  std::fflush(file_);
}

LogStream& Out() {
  static LogStream out(stdout, IsJournalStream(STDOUT_FILENO));
  return out;
}

LogStream& Err() {
  static LogStream err(stderr, IsJournalStream(STDERR_FILENO));
  return err;
}

void Say(Priority priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteFormatted(Out(), priority, format, arguments);
  va_end(arguments);
}

void Complain(Priority priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteFormatted(Err(), priority, format, arguments);
  va_end(arguments);
}

void ComplainErrno(const char* what) {
  const int error = errno;
  Complain(Priority::kErr, "rodere: %s: %s", what, std::strerror(error));
}

}  // namespace rodere

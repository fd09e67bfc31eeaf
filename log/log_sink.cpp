/*
 * Turns each Write into at most one LogWriter::Add, formatting the console line on the caller's
 * stack. A line that is neither critical nor bound for a terminal ends early, before any
 * formatting.
 */
#include "log/log_sink.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string_view>

#include "log/console_line.h"
#include "log/log_message.h"

namespace vz {

namespace {

// Decided once per process, on the first line.
bool ConsoleIsTty() {
  static const bool tty = isatty(STDOUT_FILENO) == 1;
  return tty;
}

}  // namespace

// `colourConsole_` can be read here because it is declared, and so initialised, before `writer_`.
LogSink::LogSink() : writer_(STDOUT_FILENO, colourConsole_) {}

void LogSink::Write(uint32_t module, int32_t level, const char* text) {
  const bool tty = ConsoleIsTty();
  if (text == nullptr) return;
  const bool critical = level == VZ_LEVEL_CRITICAL;
  if (!critical && !tty) return;

  char line[kConsoleLineCapacity];
  std::size_t length = 0;
  if (tty) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char name[ModuleNames::kShownLength + 1];
    moduleNames_.CopyShownName(module, name);
    length = FormatConsoleLine(line, utc, name, level, text, colourConsole_);
  }
  // Syslog gets what a line holds; the writer escapes it.
  const std::string_view syslogText =
      critical ? std::string_view(text, strnlen(text, kLogTextCapacity - 1))
               : std::string_view();
  // Without a terminal `length` is still 0, so a critical line goes to syslog alone.
  writer_.Add(std::string_view(line, length), critical, syslogText);
}

}  // namespace vz

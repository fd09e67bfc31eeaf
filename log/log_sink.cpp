/*
 * Sends critical lines to syslog and, independently of that, prints lines of any level when stdout
 * is a terminal, fetching the module's short name just before printing.
 */
#include "log/log_sink.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "log/console_line.h"

namespace {

// Decided once per process, on the first line.
bool ConsoleIsTty() {
  static const bool tty = isatty(STDOUT_FILENO) == 1;
  return tty;
}

}  // namespace

void LogSink::Write(uint32_t module, int32_t level, const char* text) {
  const bool tty = ConsoleIsTty();
  if (text == nullptr) return;
  // The fixed "%s" keeps percent signs in the text from being read as conversions.
  if (level == VZ_LEVEL_CRITICAL) syslog(LOG_CRIT, "%s", text);
  if (!tty) return;

  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[ModuleNames::kShownLength + 1];
  moduleNames_.CopyShownName(module, name);
  PrintConsoleLine(stdout, utc, name, level, text, colourConsole_);
}

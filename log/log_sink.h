// Where every log line of the process ends: syslog for critical lines, the
// console when stdout is a terminal.
#ifndef VZ_LOG_LOG_SINK_H_
#define VZ_LOG_LOG_SINK_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>

#include "log/module_names.h"

class LogSink {
 public:
  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  virtual ~LogSink() = default;

  // Writes one line of `module`: syslog for level 100, the console when
  // stdout is a tty; nothing for a null text. Any thread. Virtual so that
  // tests can record the lines instead.
  virtual void Write(uint32_t module, int32_t level, const char* text);

  // The names shown in console lines. Any thread: it has its own lock.
  ModuleNames& moduleNames() { return moduleNames_; }

 private:
  ModuleNames moduleNames_;
  // Read-only.
  const bool colourConsole_ = true;
};

#endif  // VZ_LOG_LOG_SINK_H_

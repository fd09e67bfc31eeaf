// Where every log line of the process ends: syslog for critical lines, the
// console when stdout is a terminal. Lines are formatted on the caller's
// thread and written by a writer of the sink's own (log_writer.h), so that
// an output that does not take them never holds up the caller.
#ifndef VZ_LOG_LOG_SINK_H_
#define VZ_LOG_LOG_SINK_H_

#include <vuzozor/plugin_api.h>

#include <chrono>
#include <cstdint>

#include "log/log_writer.h"
#include "log/module_names.h"

namespace vz {

class LogSink {
 public:
  LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  // Writes what is queued, waiting LogWriter::kFlushWait at most.
  virtual ~LogSink() = default;

  // Queues one line of `module`: syslog for level 100, the console when
  // stdout is a tty; nothing for a null text. Control characters and
  // invalid UTF-8 in the text and the name are shown escaped. Never waits
  // for the output: beyond the writer's bounds the line is dropped and
  // counted. Any thread. Virtual so that tests can record the lines
  // instead.
  virtual void Write(uint32_t module, int32_t level, const char* text);

  // Waits until the queued lines are written, or `wait` has passed; true in
  // the first case. Any thread.
  bool Flush(std::chrono::milliseconds wait) { return writer_.Flush(wait); }

  // Lines the writer dropped since the start (its bounds). Any thread.
  uint64_t linesDropped() const { return writer_.dropped(); }

  // The names shown in console lines. Any thread: it has its own lock.
  ModuleNames& moduleNames() { return moduleNames_; }

 private:
  ModuleNames moduleNames_;
  // Read-only.
  const bool colourConsole_ = true;
  LogWriter writer_;
};

}  // namespace vz

#endif  // VZ_LOG_LOG_SINK_H_

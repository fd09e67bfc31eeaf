// Carries finished log lines to the console and to syslog on a thread of its
// own, so that no thread that logs ever waits for a terminal nobody reads or
// for a full /dev/log.
#ifndef VZ_LOG_LOG_WRITER_H_
#define VZ_LOG_LOG_WRITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vz {

class LogWriter {
 public:
  // What may wait to be written, in all (docs/guide.md, section 7): beyond
  // it a line is dropped and counted, and once the output moves again one
  // line says how many went.
  static constexpr std::size_t kQueuedBytes = 256 * 1024;
  static constexpr std::size_t kQueuedLines = 4096;
  // Of kQueuedBytes, what syslog texts may take.
  static constexpr std::size_t kQueuedSyslogBytes = 32 * 1024;
  // How long the destructor waits for what is queued to be written.
  static constexpr std::chrono::milliseconds kFlushWait{2000};

  // Console lines go to descriptor `console`; the writer's own line on
  // dropped lines is coloured when `colour` is set.
  LogWriter(int console, bool colour);
  // Flushes for at most kFlushWait, then ends the thread; one still blocked
  // in a write is left to the process's exit.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one line: `console`, a formatted console line (may be empty),
  // and, when `critical`, `syslogText`, a text for syslog at LOG_CRIT. Both or
  // neither are queued; false, and the line is counted as dropped, when
  // they do not fit. Never waits for the output. Any thread. The writer's
  // thread starts with the first line; if it cannot be started, lines are
  // written by the caller, as nothing else could say why.
  bool Add(std::string_view console, bool critical,
           std::string_view syslogText);

  // Waits until every queued line is written, or `wait` has passed; true
  // in the first case. Any thread but the writer's.
  bool Flush(std::chrono::milliseconds wait);

  // Lines dropped since the start. Any thread.
  uint64_t dropped() const;

  // What the writer's thread shares with the callers (log_writer.cpp).
  struct State;

 private:
  // Shared with the writer's thread, which may outlive this object when it
  // is still blocked in a write at the end.
  const std::shared_ptr<State> state_;
};

}  // namespace vz

#endif  // VZ_LOG_LOG_WRITER_H_

// The logger handed to every subsystem of the core that logs. A line goes one
// way: the subsystem calls Log, the logger formats it, writes the sink
// (syslog, the console) and hands the event to the forwarder, which carries
// it to the plugins that subscribe to log events.
#ifndef VZ_LOG_LOGGER_H_
#define VZ_LOG_LOGGER_H_

#include <vuzozor/plugin_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "log/log_sink.h"

namespace vz {

// What carries the core's log events, once written, on to the plugins (the
// event bus). Any thread, and reentrant: forwarding may log a line itself.
class LogForwarder {
 public:
  // `event` is a log event of the core (FillLogEvent) whose text lives as
  // long as the call.
  virtual void ForwardLog(const _EventParmsIn& event) = 0;

 protected:
  ~LogForwarder() = default;
};

// Thread-safe; lines of any thread, from before the forwarder is attached
// and after it is gone, reach the sink. The sink must outlive the logger.
class Logger {
 public:
  // How long DetachForwarder waits for a forward in progress before it says
  // so; a forward only takes the event queue's lock briefly, so this is only
  // reached by a thread stuck in the system.
  static constexpr std::chrono::seconds kDetachWait{5};

  explicit Logger(LogSink& sink) : sink_(sink) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One line of the core (module VZ_CORE_MODULE_ID): formatted into a stack
  // buffer of kLogTextCapacity (longer texts are cut), written to the sink,
  // and, above VZ_LEVEL_DEBUG, forwarded. Allocation-free; any thread; never
  // called with a lock held.
  void Log(int32_t level, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // A line that is already an event, a plugin's: written to the sink only,
  // as its event travels on by itself. Any thread.
  void WriteToSink(uint32_t module, int32_t level, const char* text) {
    sink_.Write(module, level, text);
  }

  // From now on lines above VZ_LEVEL_DEBUG are also handed to `forwarder`,
  // until DetachForwarder. One forwarder at a time. Any thread.
  void AttachForwarder(LogForwarder* forwarder) {
    forwarder_.store(forwarder, std::memory_order_seq_cst);
  }
  // Lines are no longer forwarded; returns once no forward that may have
  // seen the forwarder is still in progress, so that it may then go away.
  // Any thread but one inside a forward.
  void DetachForwarder();

 private:
  LogSink& sink_;
  // Any thread, lock-free: set and cleared by the forwarder's owner, read by
  // every line above VZ_LEVEL_DEBUG.
  std::atomic<LogForwarder*> forwarder_{nullptr};
  // Forwards in progress (they nest), counted before the forwarder is read.
  std::atomic<int64_t> forwarding_{0};
};

}  // namespace vz

#endif  // VZ_LOG_LOGGER_H_

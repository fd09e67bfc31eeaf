// The formatter through which every log line of the core travels.
#ifndef VZ_LOG_LOG_MESSAGE_H_
#define VZ_LOG_LOG_MESSAGE_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>

// Largest text of one line, the terminating NUL included; longer texts are cut.
constexpr int kLogTextCapacity = 512;

// Formats into a stack buffer and hands the line to `entry` as a log event of
// `module`. Reentrant and allocation-free; nothing happens for a null entry.
// Any thread.
void LogMessage(uint32_t module, PluginEventEntry entry, int32_t level,
                const char* format, ...) __attribute__((format(printf, 4, 5)));

// Fills `event` and `result` as a log event carrying `text` (NUL terminated,
// `length` bytes including the NUL).
void FillLogEvent(_EventParmsIn& event, _EventParmsOut& result, uint32_t module,
                  int32_t level, const char* text, uint32_t length);

// True when the block is a log line: a source, the log kind and the log class.
inline bool IsLogEvent(const _EventParmsIn& event) {
  return event.source != 0 && (event.kinds & VZ_KIND_LOG) != 0 &&
         (event.class_ & VZ_CLASS_LOG) != 0;
}

// The entry that carries the core's own lines; null (the lines are dropped)
// until the event bus registers its entry, and again once the bus is gone.
// Any thread.
void SetCoreLogEntry(PluginEventEntry entry);
PluginEventEntry CoreLogEntry();

// The core's own lines: module 0x80000000 through the registered entry.
#define CORE_LOG(level, ...) \
  LogMessage(VZ_CORE_MODULE_ID, CoreLogEntry(), (level), __VA_ARGS__)

#endif  // VZ_LOG_LOG_MESSAGE_H_

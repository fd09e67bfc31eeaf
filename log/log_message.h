// A log line as an event: its bound, its block, how to tell one.
#ifndef VZ_LOG_LOG_MESSAGE_H_
#define VZ_LOG_LOG_MESSAGE_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>

namespace vz {

// Largest text of one line, the terminating NUL included; longer texts are cut.
constexpr int kLogTextCapacity = 512;

// Fills `event` and `result` as a log event carrying `text` (NUL terminated,
// `length` bytes including the NUL).
void FillLogEvent(_EventParmsIn& event, _EventParmsOut& result, uint32_t module,
                  int32_t level, const char* text, uint32_t length);

// True when the block is a log line: a source, the log kind and the log class.
inline bool IsLogEvent(const _EventParmsIn& event) {
  return event.source != 0 && (event.kinds & VZ_KIND_LOG) != 0 &&
         (event.class_ & VZ_CLASS_LOG) != 0;
}

}  // namespace vz

#endif  // VZ_LOG_LOG_MESSAGE_H_

#include "log/log_message.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "abi/call_blocks.h"

namespace {

std::atomic<PluginEventEntry> coreLogEntry{nullptr};

}  // namespace

void SetCoreLogEntry(PluginEventEntry entry) {
  coreLogEntry.store(entry, std::memory_order_release);
}

PluginEventEntry CoreLogEntry() {
  return coreLogEntry.load(std::memory_order_acquire);
}

void FillLogEvent(_EventParmsIn& event, _EventParmsOut& result, uint32_t module,
                  int32_t level, const char* text, uint32_t length) {
  FillEventBlocks(event, result, module, VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, text,
                  length);
  event.level = level;
}

void LogMessage(uint32_t module, PluginEventEntry entry, int32_t level,
                const char* format, ...) {
  if (entry == nullptr) return;
  char text[kLogTextCapacity];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) {
    text[0] = '\0';
    n = 0;
  }
  uint32_t length = (n < kLogTextCapacity ? n : kLogTextCapacity - 1) + 1;
  _EventParmsIn event;
  _EventParmsOut result;
  FillLogEvent(event, result, module, level, text, length);
  entry(&event, &result);
}

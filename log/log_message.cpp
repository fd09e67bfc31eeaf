#include "log/log_message.h"

#include <cstring>

void FillLogEvent(_EventParmsIn& event, _EventParmsOut& result, uint32_t module,
                  int32_t level, const char* text, uint32_t length) {
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.length = length;
  event.data = const_cast<char*>(text);
  event.source = module;
  event.kinds = VZ_KIND_LOG;
  event.class_ = VZ_CLASS_LOG_EVENT;
  event.level = level;
  result.size = sizeof result;
  result.version = 1;
  result.result = 0;
}

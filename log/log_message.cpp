/*
 * Turns a log text into an event: FillEventBlocks fills both blocks, then the level, which that
 * call is not given, is added.
 */
#include "log/log_message.h"

#include "abi/call_blocks.h"

namespace vz {

void FillLogEvent(_EventParmsIn& event, _EventParmsOut& result, uint32_t module,
                  int32_t level, const char* text, uint32_t length) {
  FillEventBlocks(event, result, module, VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, text,
                  length);
  event.level = level;
}

}  // namespace vz

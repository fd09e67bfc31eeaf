// Init: what the core sets up before it starts.
#include <sys/stat.h>

#include "core/vuzozor.h"
#include "log/log_message.h"

bool vuzozor::Init(int pipeFd) {
  moduleNames.Set(VZ_CORE_MODULE_ID, "core");
  umask(077);
  (void)pipeFd;  // The supervisor channel is not wired up yet.
  return true;
}

void vuzozor::SetCapabilities(uint32_t mask) { (void)mask; }

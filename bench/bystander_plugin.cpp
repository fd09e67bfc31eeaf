// Bench bystander: a plugin that is loaded and opened but asks for no events,
// with every entry point the core could call. Copied as b0000.so, b0001.so,
// ...; beside the bus case's producer and subscriber it shows what plugins
// that do not match cost the dispatch loop.
#include <vuzozor/plugin_api.h>

#include "bench_counter.h"

VZ_EXPORT int32_t Load(void*, void* out) {
  auto* info = static_cast<_LoadParmsOut*>(out);
  info->pluginId = vzbench::BystanderId(vzbench::JoinAsBystander());
  info->wantsEvents = 0;
  return 0;
}

VZ_EXPORT int32_t Unload(void*, void*) { return 0; }
VZ_EXPORT int32_t Open(void*, void*) { return 0; }
VZ_EXPORT int32_t Close(void*, void*) { return 0; }
VZ_EXPORT int32_t Read(void*, void*) { return 0; }
VZ_EXPORT int32_t Write(void*, void*) { return 0; }
VZ_EXPORT int32_t Seek(void*, void*) { return 0; }
VZ_EXPORT int32_t IOCTL(void*, void*) { return 0; }

/* A plugin with nothing but Load, which asks for a worker, a reader and
 * events: wherever the core would call it, the entry point is missing. Built
 * with VZ_BARE_NO_LOAD it has nothing but Open, and no Load at all. */
#include <vuzozor/plugin.h>

#ifdef VZ_BARE_NO_LOAD

VZ_ENTRY(Open)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

#else

VZ_ENTRY(Load)(void* in, void* out) {
  _LoadParmsOut* result = (_LoadParmsOut*)out;
  (void)in;
  result->pluginId = 0x00B00000u;
  result->wantsWorker = 1;
  result->wantsReader = 1;
  result->wantsEvents = 1;
  return 0;
}

#endif

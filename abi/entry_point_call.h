// The one way the core calls into a plugin's entry point. Plugins must not
// let an exception out (the header says so), but one that does is caught
// here, at the boundary, so that the core can name the plugin and go on
// instead of ending in std::terminate.
#ifndef VZ_ABI_ENTRY_POINT_CALL_H_
#define VZ_ABI_ENTRY_POINT_CALL_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>

// The line the caller logs at level 100 for a call that threw, with the
// plugin's file name, the entry point's name and what was thrown.
#define VZ_ENTRY_POINT_THREW_FORMAT \
  "plugin %s %s threw an exception (%s); the call counts as failed"

struct EntryPointCall {
  int32_t rc = 0;
  // True when the entry point threw; `rc` is then -1 and `what` says what.
  bool threw = false;
  char what[160] = "";
};

// Any thread. Calls `entry` of plugin `fileName` (which must live during the
// call). Thread cancellation and pthread_exit in the plugin still unwind
// past the core, as they must.
EntryPointCall CallEntryPoint(const char* fileName, PluginEntryPoint entry,
                              void* in, void* out);

// The file name of the plugin whose entry point the calling thread is in,
// as called through CallEntryPoint; null on a thread that is in none (a
// plugin's own thread).
const char* CallingPluginFileName();

#endif  // VZ_ABI_ENTRY_POINT_CALL_H_

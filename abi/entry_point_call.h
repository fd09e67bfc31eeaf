// The one way the core calls into a plugin's entry point. Plugins must not
// let an exception out (the header says so), but one that does is caught
// here, at the boundary, so that the core can name the plugin and go on
// instead of ending in std::terminate.
#ifndef VZ_ABI_ENTRY_POINT_CALL_H_
#define VZ_ABI_ENTRY_POINT_CALL_H_

#include <cxxabi.h>
#include <vuzozor/plugin_api.h>

#include <cstdint>
#include <exception>

namespace vz {

// The line the caller logs at level 100 for a call that threw, with the
// plugin's file name, the entry point's name and what was thrown.
#define VZ_ENTRY_POINT_THREW_FORMAT \
  "plugin %s %s threw an exception (%s); the call counts as failed"

struct EntryPointCall {
  int32_t rc = 0;
  // True when the entry point threw; `rc` is then -1 and `what` says what.
  bool threw = false;
  // Written only when the call threw: clearing it on every call of the
  // dispatch loop would cost more than the call.
  char what[160];
};

namespace entry_point_call_internal {

// The plugin whose entry point this thread is in, through CallEntryPoint,
// and that entry point (which a crash report names from its address, as
// the file name may be null).
inline thread_local const char* callingPlugin = nullptr;
inline thread_local PluginEntryPoint callingEntry = nullptr;

// Restores the calling thread's plugin on every way out of the call.
class CallingPluginScope {
 public:
  CallingPluginScope(const char* fileName, PluginEntryPoint entry)
      : outer_(callingPlugin), outerEntry_(callingEntry) {
    callingPlugin = fileName;
    callingEntry = entry;
  }
  ~CallingPluginScope() {
    callingPlugin = outer_;
    callingEntry = outerEntry_;
  }
  CallingPluginScope(const CallingPluginScope&) = delete;
  CallingPluginScope& operator=(const CallingPluginScope&) = delete;

 private:
  const char* const outer_;
  const PluginEntryPoint outerEntry_;
};

// Marks `call` as thrown, with `what` (null: not a std::exception).
void Threw(EntryPointCall& call, const char* what);

}  // namespace entry_point_call_internal

// Any thread. Calls `entry` of plugin `fileName` (which must live during the
// call). Thread cancellation and pthread_exit in the plugin still unwind
// past the core, as they must. Inline: the dispatch loop makes one such call
// per delivery.
inline EntryPointCall CallEntryPoint(const char* fileName,
                                     PluginEntryPoint entry, void* in,
                                     void* out) {
  using namespace entry_point_call_internal;
  EntryPointCall call;
  CallingPluginScope scope(fileName, entry);
  try {
    call.rc = entry(in, out);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& error) {
    Threw(call, error.what());
  } catch (...) {
    Threw(call, nullptr);
  }
  return call;
}

// The file name of the plugin whose entry point the calling thread is in,
// as called through CallEntryPoint; null on a thread that is in none (a
// plugin's own thread).
inline const char* CallingPluginFileName() {
  return entry_point_call_internal::callingPlugin;
}

// The entry point the calling thread is in, as called through
// CallEntryPoint; null when it is in none. Async-signal-safe.
inline PluginEntryPoint CallingEntryPoint() {
  return entry_point_call_internal::callingEntry;
}

}  // namespace vz

#endif  // VZ_ABI_ENTRY_POINT_CALL_H_

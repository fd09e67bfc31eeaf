#include "abi/entry_point_call.h"

#include <cxxabi.h>

#include <cstdio>
#include <exception>

namespace {

thread_local const char* callingPlugin = nullptr;

// Restores the calling thread's plugin on every way out of the call.
class CallingPluginScope {
 public:
  explicit CallingPluginScope(const char* fileName) : outer_(callingPlugin) {
    callingPlugin = fileName;
  }
  ~CallingPluginScope() { callingPlugin = outer_; }
  CallingPluginScope(const CallingPluginScope&) = delete;
  CallingPluginScope& operator=(const CallingPluginScope&) = delete;

 private:
  const char* const outer_;
};

void Describe(EntryPointCall& call, const char* what) {
  call.rc = -1;
  call.threw = true;
  std::snprintf(call.what, sizeof call.what, "%s", what);
}

}  // namespace

EntryPointCall CallEntryPoint(const char* fileName, PluginEntryPoint entry,
                              void* in, void* out) {
  EntryPointCall call;
  CallingPluginScope scope(fileName);
  try {
    call.rc = entry(in, out);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& error) {
    Describe(call, error.what());
  } catch (...) {
    Describe(call, "not a std::exception");
  }
  return call;
}

const char* CallingPluginFileName() { return callingPlugin; }

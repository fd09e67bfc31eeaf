// Shutting the plugins down in the order their close keys choose.
#include <dlfcn.h>

#include <chrono>
#include <thread>

#include "core/vuzozor.h"
#include "log/log_message.h"
#include "abi/call_blocks.h"

namespace {

// How long shut-down waits for a plugin thread before it says so.
constexpr std::chrono::seconds kShutdownPatience(5);

int SecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
}

// Waits without a time limit until `endedWithin(timeout)` is true: the
// plugin's code must not run once it is unloaded. A wait that passes
// kShutdownPatience is logged, and so is its end.
template <typename EndedWithin>
void WaitForPluginThread(const PLUGININFO& plugin, const char* thread,
                         EndedWithin endedWithin) {
  const auto started = std::chrono::steady_clock::now();
  if (endedWithin(kShutdownPatience)) return;
  CORE_LOG(VZ_LEVEL_WARNING,
           "plugin %s %s has held up shut-down for %d seconds",
           plugin.fileName.c_str(), thread, SecondsSince(started));
  while (!endedWithin(std::chrono::hours(1))) continue;
  CORE_LOG(VZ_LEVEL_WARNING, "plugin %s %s ended after %d seconds",
           plugin.fileName.c_str(), thread, SecondsSince(started));
}

void JoinPluginThread(const PLUGININFO& plugin, std::thread& thread,
                      PluginCallEnd* end, const char* name) {
  if (!thread.joinable()) return;
  if (end != nullptr) {
    WaitForPluginThread(plugin, name, [end](std::chrono::milliseconds t) {
      return end->WaitFor(t);
    });
  }
  thread.join();
}

}  // namespace

bool vuzozor::ClosePlugins() {
  // A carrier waiting to post could otherwise keep its plugin's drain below
  // waiting for ever, on a block kept by a plugin that closes later.
  bus.RefuseClaims();
  if (plugins.empty()) return true;
  plugins.SortForClose();
  for (PLUGININFO& plugin : plugins.MainThreadView()) {
    // No carrier may be inside this plugin's Read once Close begins.
    CarrierGate& carriers = *plugin.carriers;
    WaitForPluginThread(plugin, "carrier thread",
                        [&carriers](std::chrono::milliseconds t) {
                          return carriers.CloseAndDrainFor(t);
                        });
    if (plugin.Close == nullptr) continue;
    _CloseParmsIn in;
    _CloseParmsOut out;
    ResetBlock(in);
    ResetBlock(out);
    const int32_t rc = plugin.Close(&in, &out);
    if (rc != 0 || out.error != 0) {
      CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s close returned %d error %d",
               plugin.fileName.c_str(), rc, out.error);
    }
  }
  return true;
}

bool vuzozor::UnloadPlugins() {
  for (PLUGININFO& plugin : plugins.MainThreadView()) {
    JoinPluginThread(plugin, plugin.readerThread, plugin.readerEnd.get(),
                     "reader thread");
    JoinPluginThread(plugin, plugin.workerThread, plugin.workerEnd.get(),
                     "worker thread");
    if (plugin.Unload != nullptr) {
      _UnloadParmsIn in;
      _UnloadParmsOut out;
      ResetBlock(in);
      ResetBlock(out);
      const int32_t rc = plugin.Unload(&in, &out);
      if (rc != 0 || out.error != 0) {
        CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s unload returned %d error %d",
                 plugin.fileName.c_str(), rc, out.error);
      }
    }
    if (plugin.pluginId() != VZ_RESIDENT_PLUGIN_ID) dlclose(plugin.handle);
  }
  plugins.Clear();
  return true;
}

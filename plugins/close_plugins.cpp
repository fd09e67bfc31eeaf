// Shutting the plugins down in the order their close keys choose.
#include <dlfcn.h>

#include "core/vuzozor.h"
#include "log/log_message.h"
#include "plugins/call_blocks.h"

bool vuzozor::ClosePlugins() {
  // A carrier waiting to post could otherwise keep its plugin's drain below
  // waiting for ever, on a block kept by a plugin that closes later.
  streams.RefuseClaims();
  if (plugins.empty()) return true;
  plugins.SortForClose();
  for (PLUGININFO& plugin : plugins.MainThreadView()) {
    // No carrier may be inside this plugin's Read once Close begins.
    plugin.carriers->CloseAndDrain();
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
    if (plugin.readerThread.joinable()) plugin.readerThread.join();
    if (plugin.workerThread.joinable()) plugin.workerThread.join();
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

void vuzozor::ReportLeaks() {
  for (const auto& [block, owner] : ownership.TakeAll()) {
    CORE_LOG(VZ_LEVEL_DEBUG, "address %p leaked by plugin %08lX", block,
             static_cast<unsigned long>(owner));
  }
}

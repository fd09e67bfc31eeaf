// Finding, ordering, loading and opening the plugins.
#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "core/vuzozor.h"
#include "log/log_message.h"
#include "abi/call_blocks.h"
#include "plugins/plugin_paths.h"

namespace fs = boost::filesystem;

// Appends to `list` without clearing it, so one vector can collect several directories. A missing
// or unreadable directory adds nothing: the filesystem queries take an error_code instead of
// throwing.
void ScanPluginDirectory(const fs::path& directory, const std::string& extension,
                         std::vector<fs::path>& list) {
  boost::system::error_code error;
  if (!fs::is_directory(fs::status(directory, error)) || error) return;
  fs::directory_iterator it(directory, error);
  // A failing increment ends the loop, and the paths found up to then stay in the list.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    // Kept apart from `error`, so that one unreadable entry is skipped without ending the whole
    // scan.
    boost::system::error_code entryError;
    // status() follows symbolic links: a link to a regular file is accepted, while a dangling
    // link, a directory or a FIFO is skipped.
    fs::file_status status = fs::status(path, entryError);
    if (entryError || !fs::is_regular_file(status)) continue;
    // An exact, case-sensitive match on the last extension: "x.so.1" has the extension ".1" and is
    // passed over.
    if (path.filename().extension().string() != extension) continue;
    list.push_back(path);
  }
}

// Paths containing kFirst go before the others. Two such paths count as equal, which keeps this a
// strict weak ordering and leaves them, under stable_sort, in the order they were scanned.
bool PluginLoadsBefore(const fs::path& a, const fs::path& b) {
  static constexpr const char kFirst[] = "qorlan";
  const bool aFirst = a.string().find(kFirst) != std::string::npos;
  const bool bFirst = b.string().find(kFirst) != std::string::npos;
  if (aFirst != bFirst) return aFirst;
  if (aFirst) return false;
  // Compares by bytes, not by locale, so "A.so" comes before "b.so", and plugins/ comes before
  // protected-plugins/.
  return a.compare(b) < 0;
}

// Drops the directory and the last extension and lower-cases the rest: "plugins/A.so" gives "a",
// "x.y.so" gives "x.y".
std::string PluginShortName(const fs::path& path) {
  std::string name = path.filename().stem().string();
  for (char& c : name) {
    // Only ASCII letters change, so the bytes of a UTF-8 name pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

namespace {

// A symbol the library lacks comes back as null, so a null member means "not exported".
// `plugin.handle` must be set first.
void ResolveEntryPoints(PLUGININFO& plugin) {
  auto resolve = [&plugin](const char* name) {
    return reinterpret_cast<PluginEntryPoint>(dlsym(plugin.handle, name));
  };
  plugin.Load = resolve("Load");
  plugin.Unload = resolve("Unload");
  plugin.Open = resolve("Open");
  plugin.Close = resolve("Close");
  plugin.Read = resolve("Read");
  plugin.Write = resolve("Write");
  plugin.Seek = resolve("Seek");
  plugin.IOCTL = resolve("IOCTL");
}

// The core never calls a missing entry point; say so where a flag asks for it.
void WarnAboutMissingEntryPoints(const PLUGININFO& plugin) {
  struct Need {
    bool wanted;
    PluginEntryPoint entry;
    const char* flag;
    const char* name;
  };
  const Need needs[] = {
      {plugin.info.wantsWorker != 0, plugin.IOCTL, "a worker thread", "IOCTL"},
      {plugin.info.wantsReader != 0, plugin.Read, "a reader thread", "Read"},
      {plugin.info.wantsEvents != 0, plugin.Write, "events", "Write"},
  };
  for (const Need& need : needs) {
    if (need.wanted && need.entry == nullptr) {
      CORE_LOG(VZ_LEVEL_WARNING, "plugin %s asks for %s but has no %s",
               plugin.fileName.c_str(), need.flag, need.name);
    }
  }
}

}  // namespace

bool vuzozor::LoadPlugins() {
  const fs::path home = fs::path(exePath).parent_path();
  std::vector<fs::path> paths;
  ScanPluginDirectory(home / "plugins", ".so", paths);
  ScanPluginDirectory(home / "protected-plugins", ".so", paths);
  std::stable_sort(paths.begin(), paths.end(), PluginLoadsBefore);

  for (const fs::path& path : paths) {
    const std::string fileName = path.filename().string();
    // RTLD_NOW makes a library with an unresolvable function fail here, with a reason, instead of
    // in the middle of a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
      const char* reason = dlerror();
      // Copied at once, because the text dlerror returns may be overwritten by a later call.
      std::string text = reason != nullptr ? reason : "";
      CORE_LOG(VZ_LEVEL_CRITICAL, "Core: Failed to load plugin '%s': %s",
               fileName.c_str(), text.c_str());
      failedPlugins[fileName] = text;
      continue;
    }

    PLUGININFO plugin;
    plugin.handle = handle;
    plugin.fileName = fileName;
    CORE_LOG(VZ_LEVEL_DEBUG, "Core: Loaded plugin: %s", fileName.c_str());
    ResolveEntryPoints(plugin);
    // None of the entry points has been called yet, so this refusal can still unmap the library.
    if (plugin.Load == nullptr) {
      dlclose(handle);
      CORE_LOG(VZ_LEVEL_CRITICAL,
               "Core: Failed to load plugin: %s (missing symbol)",
               fileName.c_str());
      continue;
    }

    _LoadParmsIn in;
    _LoadParmsOut out;
    FillLoadBlocks(in, out, this, CorePluginEventEntry);
    const int64_t started = Now();
    const int32_t rc = plugin.Load(&in, &out);
    plugin.loadTimeMs = (Now() - started) / 1000000;
    // From here on a refused library stays mapped: its Load may have started
    // threads that still run its code, and no Unload will tell them to stop.
    if (rc != 0 || out.error != 0) {
      CORE_LOG(VZ_LEVEL_CRITICAL, "plugin %s load returned %d error %d",
               fileName.c_str(), rc, out.error);
      continue;
    }
    // The first plugin to bring an ID keeps it; a later one with the same ID never reaches the
    // list.
    if (!moduleNames.Insert(out.pluginId, PluginShortName(path))) {
      CORE_LOG(VZ_LEVEL_WARNING, "plugin %s ID 0x%08lX already loaded",
               fileName.c_str(), static_cast<unsigned long>(out.pluginId));
      continue;
    }
    plugin.info = out;
    WarnAboutMissingEntryPoints(plugin);
    if (plugin.info.wantsWorker) ProvideWorkerThread(plugin);
    // With an empty list, appending already puts the head plugin first.
    if (plugin.pluginId() == VZ_HEAD_PLUGIN_ID && !plugins.empty()) {
      plugins.InsertAtHead(std::move(plugin));
    } else {
      plugins.Append(std::move(plugin));
    }
  }
  return !plugins.empty();
}

bool vuzozor::OpenPlugins() {
  for (PLUGININFO& plugin : plugins.MainThreadView()) {
    if (plugin.Open == nullptr) continue;
    _OpenParmsIn in;
    _OpenParmsOut out;
    ResetBlock(in);
    ResetBlock(out);
    const int64_t started = Now();
    // A nonzero result is only recorded: the plugin stays in the list and the next one is still
    // opened.
    plugin.openCode = plugin.Open(&in, &out);
    plugin.openTimeMs = (Now() - started) / 1000000;
  }
  // Comes after the loop, when each opened plugin has its code and time set.
  WritePluginReport();
  return true;
}

// Finding, ordering, loading, opening, closing and unloading the plugins,
// the threads they ask for, and the packets the supervisor sends them.
#include "plugins/plugin_host.h"

#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "abi/call_blocks.h"
#include "abi/entry_point_call.h"
#include "abi/plugin_number.h"
#include "base/call_watch.h"
#include "base/thread_label.h"
#include "base/time_units.h"
#include "log/module_names.h"
#include "plugins/plugin_file_trust.h"
#include "plugins/plugin_paths.h"

namespace vz {

namespace fs = boost::filesystem;

namespace {

// How long shut-down waits for a plugin thread before it says so.
constexpr std::chrono::seconds kShutdownPatience(5);

// Whole seconds, rounded down: 5.9 seconds gives 5. The steady clock keeps the result right when
// the system time is changed.
int SecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
}

// Waits without a time limit until `endedWithin(timeout)` is true: the
// plugin's code must not run once it is unloaded. A wait that passes
// kShutdownPatience is logged, and so is its end.
template <typename EndedWithin>
void WaitForPluginThread(Logger& logger, const PLUGININFO& plugin,
                         const char* thread, EndedWithin endedWithin) {
  const auto started = std::chrono::steady_clock::now();
  if (endedWithin(kShutdownPatience)) return;
  logger.Log(VZ_LEVEL_WARNING,
             "plugin %s %s has held up shut-down for %d seconds",
             plugin.fileName.c_str(), thread, SecondsSince(started));
  while (!endedWithin(std::chrono::hours(1))) continue;
  logger.Log(VZ_LEVEL_WARNING, "plugin %s %s ended after %d seconds",
             plugin.fileName.c_str(), thread, SecondsSince(started));
}

void JoinPluginThread(Logger& logger, const PLUGININFO& plugin,
                      std::thread& thread, PluginCallEnd* end,
                      const char* name) {
  if (!thread.joinable()) return;
  if (end != nullptr) {
    WaitForPluginThread(
        logger, plugin, name,
        [end](std::chrono::milliseconds t) { return end->WaitFor(t); });
  }
  thread.join();
}

// Calls `entry` of `plugin`; a C++ exception out of it is logged and the call
// fails with -1.
int32_t CallPluginEntry(Logger& logger, const std::string& fileName,
                        const char* entryName, PluginEntryPoint entry, void* in,
                        void* out) {
  const EntryPointCall call = CallEntryPoint(fileName.c_str(), entry, in, out);
  if (call.threw) {
    logger.Log(VZ_LEVEL_CRITICAL, VZ_ENTRY_POINT_THREW_FORMAT, fileName.c_str(),
               entryName, call.what);
  }
  return call.rc;
}

// Each start routine gets a copy of the entry point and the file name only:
// the record may move while the thread runs.
void RunWorker(Logger* logger, std::string fileName, PluginEntryPoint ioctl,
               std::shared_ptr<PluginCallEnd> end) {
  ScopedThreadLabel label("worker thread");
  _IoctlParmsIn in;
  _IoctlParmsOut out;
  FillIoctlBlocks(in, out, VZ_IOCTL_WORKER);
  CallPluginEntry(*logger, fileName, "worker IOCTL", ioctl, &in, &out);
  end->Signal();
}

void RunReader(Logger* logger, std::string fileName, PluginEntryPoint read,
               std::shared_ptr<PluginCallEnd> end) {
  ScopedThreadLabel label("reader thread");
  _ReadParmsIn in;
  _ReadParmsOut out;
  FillReadBlocks(in, out);
  CallPluginEntry(*logger, fileName, "reader Read", read, &in, &out);
  end->Signal();
}

}  // namespace

PluginHost::PluginHost(std::string exePath, ModuleNames& moduleNames,
                       Logger& logger, void* coreHandle,
                       PluginEventEntry eventEntry, PublishFunction publish,
                       std::unique_ptr<PluginLoader> loader)
    : exePath_(std::move(exePath)),
      coreHandle_(coreHandle),
      eventEntry_(eventEntry),
      logger_(logger),
      publish_(std::move(publish)),
      loader_(std::move(loader)),
      moduleNames_(moduleNames) {}

// Asks the loader rather than dlsym, so a test can supply its own functions. A null result means
// the library lacks the symbol; only a missing Load makes LoadPlugins refuse the plugin.
void PluginHost::ResolveEntryPoints(PLUGININFO& plugin) {
  auto resolve = [this, &plugin](const char* name) {
    return reinterpret_cast<PluginEntryPoint>(
        loader_->Symbol(plugin.handle, name));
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
void PluginHost::WarnAboutMissingEntryPoints(const PLUGININFO& plugin) {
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
      logger_.Log(VZ_LEVEL_WARNING, "plugin %s asks for %s but has no %s",
                  plugin.fileName.c_str(), need.flag, need.name);
    }
  }
}

bool PluginHost::MayLoadAsRoot(const fs::path& path,
                               const std::string& fileName,
                               PluginFolderFindings& seen) {
  const std::vector<PluginFileFinding> findings =
      CheckPluginFileTrust(path.string(), path.parent_path().string(), &seen);
  const std::string refusals = JoinFindings(findings, true);
  if (!refusals.empty()) {
    const std::string reason =
        refusals + "; not loaded by a core running as root";
    logger_.Log(VZ_LEVEL_CRITICAL, "Core: Failed to load plugin '%s': %s",
                fileName.c_str(), reason.c_str());
    failedPlugins_[fileName] = reason;
    return false;
  }
  const std::string warnings = JoinFindings(findings, false);
  if (!warnings.empty()) {
    logger_.Log(VZ_LEVEL_WARNING, "plugin %s: %s; loaded all the same",
                fileName.c_str(), warnings.c_str());
  }
  return true;
}

std::size_t PluginHost::LoadPlugins() {
  mainThreadRole.AssertHeld();
  const fs::path home = fs::path(exePath_).parent_path();
  std::vector<fs::path> paths;
  ScanPluginDirectory(home / "plugins", ".so", paths);
  ScanPluginDirectory(home / "protected-plugins", ".so", paths);
  SortForLoading(paths);

  // Root maps whatever the files hold into a process with every privilege.
  const bool asRoot = ::geteuid() == 0;
  std::size_t accepted = 0;
  // The folders are looked at once a scan, not once a file.
  PluginFolderFindings seen;
  for (const fs::path& path : paths) {
    const std::string fileName = path.filename().string();
    if (asRoot && !MayLoadAsRoot(path, fileName, seen)) continue;
    std::string reason;
    void* handle = loader_->Open(path.string(), reason);
    if (handle == nullptr) {
      logger_.Log(VZ_LEVEL_CRITICAL, "Core: Failed to load plugin '%s': %s",
                  fileName.c_str(), reason.c_str());
      failedPlugins_[fileName] = reason;
      continue;
    }
    if (mappingObserver_) mappingObserver_(path.string());

    PLUGININFO plugin;
    plugin.handle = handle;
    plugin.fileName = fileName;
    logger_.Log(VZ_LEVEL_DEBUG, "Core: Loaded plugin: %s", fileName.c_str());
    ResolveEntryPoints(plugin);
    if (plugin.Load == nullptr) {
      loader_->Close(handle);
      logger_.Log(VZ_LEVEL_CRITICAL,
                  "Core: Failed to load plugin: %s (missing symbol)",
                  fileName.c_str());
      continue;
    }

    _LoadParmsIn in;
    _LoadParmsOut out;
    FillLoadBlocks(in, out, coreHandle_, eventEntry_);
    const int64_t started = SteadyNowNs();
    const int32_t rc =
        CallPluginEntry(logger_, fileName, "Load", plugin.Load, &in, &out);
    plugin.loadTimeMs = (SteadyNowNs() - started) / 1000000;
    // From here on a refused library stays mapped: its Load may have started
    // threads that still run its code, and no Unload will tell them to stop.
    if (rc != 0 || out.error != 0) {
      logger_.Log(VZ_LEVEL_CRITICAL, "plugin %s load returned %d error %d",
                  fileName.c_str(), rc, out.error);
      continue;
    }
    // 0 would make every call of the plugin a direct request; the core's own
    // identifier is always taken, whether or not its host named it.
    if (out.pluginId == 0) {
      logger_.Log(VZ_LEVEL_WARNING, "plugin %s ID 0x%08lX is reserved",
                  fileName.c_str(), static_cast<unsigned long>(out.pluginId));
      continue;
    }
    if (out.pluginId == VZ_CORE_MODULE_ID ||
        !moduleNames_.Insert(out.pluginId, PluginShortName(path))) {
      logger_.Log(VZ_LEVEL_WARNING, "plugin %s ID 0x%08lX already loaded",
                  fileName.c_str(), static_cast<unsigned long>(out.pluginId));
      continue;
    }
    plugin.info = out;
    plugin.shortName = PluginShortName(path);
    WarnAboutMissingEntryPoints(plugin);
    if (plugin.info.wantsWorker) ProvideWorkerThread(plugin);
    if (plugin.pluginId() == VZ_HEAD_PLUGIN_ID && !plugins_.empty()) {
      plugins_.InsertAtHead(std::move(plugin));
    } else {
      plugins_.Append(std::move(plugin));
    }
    ++accepted;
  }
  return accepted;
}

void PluginHost::OpenPlugins(const SupervisorIdentity& supervisor,
                             const std::string& coreVersion) {
  mainThreadRole.AssertHeld();
  for (PLUGININFO& plugin : plugins_.MainThreadView()) {
    if (plugin.Open == nullptr) continue;
    _OpenParmsIn in;
    _OpenParmsOut out;
    ResetBlock(in);
    ResetBlock(out);
    const int64_t started = SteadyNowNs();
    plugin.openCode = CallPluginEntry(logger_, plugin.fileName, "Open",
                                      plugin.Open, &in, &out);
    plugin.openTimeMs = (SteadyNowNs() - started) / 1000000;
  }
  std::string supervisorFileName, supervisorVersion;
  if (supervisor) supervisor(supervisorFileName, supervisorVersion);
  WritePluginReport(supervisorFileName, supervisorVersion, coreVersion);
}

PluginHost::StartCounts PluginHost::startCounts() const {
  mainThreadRole.AssertHeld();
  StartCounts counts;
  counts.failed = failedPlugins_.size();
  for (const PLUGININFO& plugin : plugins_.MainThreadView()) {
    ++counts.loaded;
    if (plugin.openCode == 0) {
      ++counts.opened;
    } else {
      ++counts.failed;
    }
  }
  return counts;
}

void PluginHost::ProvideWorkerThread(PLUGININFO& plugin) {
  if (plugin.IOCTL == nullptr) return;
  try {
    auto end = std::make_shared<PluginCallEnd>();
    plugin.workerThread =
        std::thread(RunWorker, &logger_, plugin.fileName, plugin.IOCTL, end);
    plugin.workerEnd = std::move(end);
  } catch (const std::system_error& error) {
    logger_.Log(VZ_LEVEL_CRITICAL, "plugin %s worker thread not started: %s",
                plugin.fileName.c_str(), error.what());
  }
}

void PluginHost::StartReaders() {
  mainThreadRole.AssertHeld();
  for (PLUGININFO& plugin : plugins_.MainThreadView()) {
    if (plugin.info.wantsReader) StartAsyncReader(plugin);
  }
}

void PluginHost::StartAsyncReader(PLUGININFO& plugin) {
  if (plugin.Read == nullptr) return;
  try {
    auto end = std::make_shared<PluginCallEnd>();
    plugin.readerThread =
        std::thread(RunReader, &logger_, plugin.fileName, plugin.Read, end);
    plugin.readerEnd = std::move(end);
  } catch (const std::system_error& error) {
    logger_.Log(VZ_LEVEL_CRITICAL, "plugin %s reader thread not started: %s",
                plugin.fileName.c_str(), error.what());
  }
}

void PluginHost::SetReportPath(std::string path) {
  mainThreadRole.AssertHeld();
  reportPath_ = std::move(path);
}

void PluginHost::SetSaveFailures(SaveFailures* failures) {
  mainThreadRole.AssertHeld();
  saveFailures_ = failures;
}

void PluginHost::SetShutdownObserver(ShutdownObserver observer) {
  mainThreadRole.AssertHeld();
  shutdownObserver_ = std::move(observer);
}

void PluginHost::SetMappingObserver(MappingObserver observer) {
  mainThreadRole.AssertHeld();
  mappingObserver_ = std::move(observer);
}

// Called before a step that may block, so an observer can tell which plugin and step shut-down is
// held up in.
void PluginHost::Observe(const PLUGININFO& plugin, const char* step) {
  if (shutdownObserver_) shutdownObserver_(plugin.fileName, step);
}

void PluginHost::ClosePlugins() {
  mainThreadRole.AssertHeld();
  if (plugins_.empty()) return;
  plugins_.SortForClose();
  for (PLUGININFO& plugin : plugins_.MainThreadView()) {
    // No carrier may be inside this plugin's Read once Close begins.
    CarrierGate& carriers = *plugin.carriers;
    Observe(plugin, "carrier thread");
    WaitForPluginThread(logger_, plugin, "carrier thread",
                        [&carriers](std::chrono::milliseconds t) {
                          return carriers.CloseAndDrainFor(t);
                        });
    PacketGate::Call running;
    if (packetGate_.Shut(plugin.pluginId(), running)) {
      logger_.Log(VZ_LEVEL_WARNING,
                  "plugin %s is closed while its ipc ioctl of %d seconds runs",
                  plugin.fileName.c_str(),
                  static_cast<int>((SteadyNowNs() - running.startedAt) /
                                   kNanosecondsPerSecond));
    }
    if (plugin.Close == nullptr) continue;
    Observe(plugin, "Close");
    _CloseParmsIn in;
    _CloseParmsOut out;
    ResetBlock(in);
    ResetBlock(out);
    const int32_t rc = CallPluginEntry(logger_, plugin.fileName, "Close",
                                       plugin.Close, &in, &out);
    if (rc != 0 || out.error != 0) {
      logger_.Log(VZ_LEVEL_DEBUG, "plugin %s close returned %d error %d",
                  plugin.fileName.c_str(), rc, out.error);
    }
  }
}

const std::string& PluginHost::FileNameOf(uint32_t pluginId) const {
  static const std::string kNone = "(unknown)";
  for (const PLUGININFO& plugin : plugins_.MainThreadView()) {
    if (plugin.pluginId() == pluginId) return plugin.fileName;
  }
  return kNone;
}

void PluginHost::ReportRunningPacketCall() {
  mainThreadRole.AssertHeld();
  PacketGate::Call running;
  if (!packetGate_.Running(running)) return;
  logger_.Log(VZ_LEVEL_WARNING,
              "plugin %s ipc ioctl has been running for %d seconds at the stop",
              FileNameOf(running.pluginId).c_str(),
              static_cast<int>((SteadyNowNs() - running.startedAt) /
                               kNanosecondsPerSecond));
}

void PluginHost::ReportDroppedPackets() {
  mainThreadRole.AssertHeld();
  for (const auto& [pluginId, count] : packetGate_.TakeDropped()) {
    logger_.Log(VZ_LEVEL_WARNING,
                "plugin %s: %llu ipc packets dropped after its close began",
                FileNameOf(pluginId).c_str(),
                static_cast<unsigned long long>(count));
  }
}

void PluginHost::UnloadPlugins() {
  mainThreadRole.AssertHeld();
  for (PLUGININFO& plugin : plugins_.MainThreadView()) {
    Observe(plugin, "reader thread");
    JoinPluginThread(logger_, plugin, plugin.readerThread,
                     plugin.readerEnd.get(), "reader thread");
    Observe(plugin, "worker thread");
    JoinPluginThread(logger_, plugin, plugin.workerThread,
                     plugin.workerEnd.get(), "worker thread");
    if (plugin.Unload != nullptr) {
      Observe(plugin, "Unload");
      _UnloadParmsIn in;
      _UnloadParmsOut out;
      ResetBlock(in);
      ResetBlock(out);
      const int32_t rc = CallPluginEntry(logger_, plugin.fileName, "Unload",
                                         plugin.Unload, &in, &out);
      if (rc != 0 || out.error != 0) {
        logger_.Log(VZ_LEVEL_DEBUG, "plugin %s unload returned %d error %d",
                    plugin.fileName.c_str(), rc, out.error);
      }
    }
    if (plugin.pluginId() != VZ_RESIDENT_PLUGIN_ID) {
      loader_->Close(plugin.handle);
    }
  }
  plugins_.Clear();
  if (mappingObserver_) mappingObserver_(std::string());
}

void PluginHost::ForwardPacket(const uint8_t* packet, uint32_t length,
                               uint32_t pluginNumber) {
  PluginEntryPoint ioctl = nullptr;
  uint32_t pluginId = 0;
  PluginCounters* counters = nullptr;
  plugins_.VisitFirstWithNumber(pluginNumber, [&](const PLUGININFO& plugin) {
    ioctl = plugin.IOCTL;
    pluginId = plugin.pluginId();
    counters = plugin.counters;
  });
  if (ioctl == nullptr) return;
  const int64_t started = CoarseNowNs();
  if (!packetGate_.Enter(pluginId, started)) return;

  _IoctlParmsIn in;
  _IoctlParmsOut out;
  FillIoctlBlocks(in, out, VZ_IOCTL_PACKET, const_cast<uint8_t*>(packet),
                  length);
  const EntryPointCall call = CallEntryPoint(nullptr, ioctl, &in, &out);
  const int32_t rc = call.rc;
  packetGate_.Leave();
  const int64_t took = CoarseNowNs() - started;
  if (counters != nullptr) {
    AddRelaxed(counters->packetsForwarded, 1);
    if (took > CallWatch::kStallNs) CountRelaxed(counters->stalls);
  }
  if (took <= CallWatch::kStallNs && rc == 0 && out.error == 0 && !call.threw) {
    return;
  }
  // Only now the name: copying it for every packet would cost an allocation.
  // By identifier, which is unique: the list may have been re-sorted since.
  std::string fileName;
  plugins_.ForEach([&](const PLUGININFO& plugin) {
    if (plugin.pluginId() != pluginId) return true;
    fileName = plugin.fileName;
    return false;
  });
  if (took > CallWatch::kStallNs) {
    logger_.Log(VZ_LEVEL_WARNING, "plugin %s ipc ioctl took %d seconds",
                fileName.c_str(),
                static_cast<int>(took / kNanosecondsPerSecond));
  }
  uint64_t count = 0;
  if (call.threw && packetThrows_.Count(fileName.c_str(), count)) {
    logger_.Log(VZ_LEVEL_CRITICAL,
                VZ_ENTRY_POINT_THREW_FORMAT
                " (%llu packets since the last line)",
                fileName.c_str(), "ipc IOCTL", call.what,
                static_cast<unsigned long long>(count));
  }
  if (rc != 0 || out.error != 0) {
    logger_.Log(VZ_LEVEL_DEBUG, "plugin %s ipc ioctl returned %d error %d",
                fileName.c_str(), rc, out.error);
  }
}

}  // namespace vz

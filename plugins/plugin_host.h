// The plugin host: finds, loads, opens, closes and unloads the plugins, runs
// the threads they ask for, writes the report of what it loaded, and hands
// supervisor packets to the plugin they address.
#ifndef VZ_PLUGINS_PLUGIN_HOST_H_
#define VZ_PLUGINS_PLUGIN_HOST_H_

#include <vuzozor/plugin_api.h>

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "abi/plugin_list.h"
#include "base/keyed_rate_limit.h"
#include "base/thread_annotations.h"
#include "base/thread_role.h"
#include "log/logger.h"
#include "plugins/packet_gate.h"
#include "plugins/plugin_file_trust.h"
#include "plugins/plugin_loader.h"

class TiXmlDocument;

namespace vz {

class ModuleNames;
class SaveFailures;

class PluginHost {
 public:
  // Hands a document to the plugins as an event of `kinds`.
  using PublishFunction =
      std::function<void(const TiXmlDocument& document, uint32_t kinds)>;

  // Plugins are looked for beside `exePath`, in plugins/ and
  // protected-plugins/. Each accepted plugin's name goes into `moduleNames`.
  // `coreHandle` and `eventEntry` are what every Load gets; the host's own
  // lines go to `logger`, which must outlive the host.
  PluginHost(std::string exePath, ModuleNames& moduleNames, Logger& logger,
             void* coreHandle, PluginEventEntry eventEntry,
             PublishFunction publish,
             std::unique_ptr<PluginLoader> loader =
                 std::make_unique<DynamicLinkerLoader>());
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Main thread, once: loads every plugin file in load order and starts the
  // worker threads asked for. The number of plugins accepted.
  std::size_t LoadPlugins() REQUIRES(mainThreadRole);
  // The supervisor's file name and version (an empty version: none), asked
  // for when the report is written, after the last Open.
  using SupervisorIdentity =
      std::function<void(std::string& fileName, std::string& version)>;

  // Main thread, once after LoadPlugins: opens the plugins in list order and
  // writes and publishes the report, which names the supervisor and the
  // core's version.
  void OpenPlugins(const SupervisorIdentity& supervisor,
                   const std::string& coreVersion) REQUIRES(mainThreadRole);
  // Main thread, after OpenPlugins: starts the reader threads asked for.
  void StartReaders() REQUIRES(mainThreadRole);
  // Main thread, as the stop begins: names the plugin whose packet call is
  // running, if one is, and how long it has run; it is closed in its turn
  // all the same.
  void ReportRunningPacketCall() REQUIRES(mainThreadRole);
  // Main thread: sorts the list by close key, then, one plugin after the
  // other, waits for its carriers to leave Read, shuts it off from
  // supervisor packets and calls its Close (while a packet call that began
  // before may still run).
  void ClosePlugins() REQUIRES(mainThreadRole);
  // Main thread, once no packet call can come any more (the thread that
  // makes them has been joined): one line per plugin that had packets
  // dropped after its Close began, with their number.
  void ReportDroppedPackets() REQUIRES(mainThreadRole);
  // Main thread, after ClosePlugins and after the I/O thread has stopped:
  // joins each plugin's threads, calls its Unload, unmaps it (except the
  // resident plugin) and empties the list.
  void UnloadPlugins() REQUIRES(mainThreadRole);

  // The channel's packet thread (the I/O thread when it has none), one call
  // at a time: hands a supervisor packet to the IOCTL of the first plugin
  // with `pluginNumber`; dropped when there is none, and counted when its
  // Close has begun.
  void ForwardPacket(const uint8_t* packet, uint32_t length,
                     uint32_t pluginNumber);

  // Main thread, after OpenPlugins: the plugins in the list, those of them
  // whose Open succeeded (or that have none), and the files that were
  // refused or failed to load or to open.
  struct StartCounts {
    std::size_t loaded = 0;
    std::size_t opened = 0;
    std::size_t failed = 0;
  };
  StartCounts startCounts() const REQUIRES(mainThreadRole);

  // Changed on the main thread only; see PluginList for who reads it how.
  const PluginList& plugins() const { return plugins_; }

  // For a host outside the core (the plugin test kit); the core sets
  // neither. Main thread, before LoadPlugins.
  // Where the report is written instead of plugins.xml in the working
  // directory.
  void SetReportPath(std::string path) REQUIRES(mainThreadRole);
  // For the core: where a failed save of the report is noted (it outlives
  // the host). Main thread, before OpenPlugins.
  void SetSaveFailures(SaveFailures* failures) REQUIRES(mainThreadRole);
  // Told, on the main thread, of each step of ClosePlugins and UnloadPlugins
  // that waits for a plugin, before it begins: `step` is "carrier thread",
  // "Close", "reader thread", "worker thread" or "Unload". It must not call
  // the host.
  using ShutdownObserver =
      std::function<void(const std::string& fileName, const char* step)>;
  void SetShutdownObserver(ShutdownObserver observer) REQUIRES(mainThreadRole);
  // Told, on the main thread, after a plugin's library at `path` was mapped
  // (whether or not its Load then accepts it), and with an empty path after
  // UnloadPlugins has unmapped libraries. It must not call the host.
  using MappingObserver = std::function<void(const std::string& path)>;
  void SetMappingObserver(MappingObserver observer) REQUIRES(mainThreadRole);

 private:
  void WritePluginReport(const std::string& supervisorFileName,
                         const std::string& supervisorVersion,
                         const std::string& coreVersion)
      REQUIRES(mainThreadRole);
  // For a core with effective user 0: false, with the level-100 line and an
  // entry in failedPlugins_, for a file that another user can change
  // (CheckPluginFileTrust); a warning for one that is doubtful.
  bool MayLoadAsRoot(const boost::filesystem::path& path,
                     const std::string& fileName, PluginFolderFindings& seen)
      REQUIRES(mainThreadRole);
  void ResolveEntryPoints(PLUGININFO& plugin) REQUIRES(mainThreadRole);
  void WarnAboutMissingEntryPoints(const PLUGININFO& plugin);
  void ProvideWorkerThread(PLUGININFO& plugin) REQUIRES(mainThreadRole);
  void StartAsyncReader(PLUGININFO& plugin) REQUIRES(mainThreadRole);
  void Observe(const PLUGININFO& plugin, const char* step)
      REQUIRES(mainThreadRole);
  const std::string& FileNameOf(uint32_t pluginId) const
      REQUIRES(mainThreadRole);

  // Read-only after construction.
  const std::string exePath_;
  void* const coreHandle_;
  const PluginEventEntry eventEntry_;
  // Thread-safe.
  Logger& logger_;
  const PublishFunction publish_;
  // Main thread only.
  const std::unique_ptr<PluginLoader> loader_;
  // Has its own lock.
  ModuleNames& moduleNames_;
  // Changed on the main thread only, under its own lock.
  PluginList plugins_;
  // Has its own lock.
  PacketGate packetGate_;
  // File name -> the reason it did not load. Main thread only.
  std::map<std::string, std::string> failedPlugins_ GUARDED_BY(mainThreadRole);
  std::string reportPath_ GUARDED_BY(mainThreadRole) = "plugins.xml";
  SaveFailures* saveFailures_ GUARDED_BY(mainThreadRole) = nullptr;
  ShutdownObserver shutdownObserver_ GUARDED_BY(mainThreadRole);
  MappingObserver mappingObserver_ GUARDED_BY(mainThreadRole);
  // Packet calls that threw, by plugin, for their bounded lines.
  KeyedRateLimit packetThrows_{kNanosecondsPerSecond};
};

}  // namespace vz

#endif  // VZ_PLUGINS_PLUGIN_HOST_H_

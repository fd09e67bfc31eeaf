// Construction, destruction, the stop request and the run cycle.
#include "core/vuzozor.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/thread_label.h"
#include "base/thread_role.h"
#include "base/version.h"
#include "core/capabilities.h"
#include "core/signals.h"
#include "log/log_message.h"
#include "monitor/memory_rules.h"
#include "plugins/run_cycle.h"

namespace {

constexpr auto kIdentityWait = std::chrono::seconds(10);
constexpr std::time_t kLinkLostPauseSeconds = 60;
// How long blocks the plugins sent up to their Close may take to go out
// before the I/O thread is stopped; a supervisor that has stopped reading
// holds the shut-down no longer than this.
constexpr auto kSendDrainTime = std::chrono::seconds(2);
// How long the packets read before the stop may take to reach their plugins
// before the Close begins, from which on a plugin's packets are dropped; a
// packet call that does not return holds the shut-down no longer than this.
constexpr auto kPacketDrainTime = std::chrono::seconds(2);

// Sleeps the whole time, resuming after signals.
void SleepFully(std::time_t seconds) {
  timespec remaining{seconds, 0};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

// The memory throttling's heap limit, as the monitor computes it.
uint64_t HeapLimit() {
  uint64_t totalRam = 0;
  std::string machine;
  return ReadMachine(totalRam, machine) ? HeapLimitFor(totalRam, machine)
                                        : kDefaultHeapLimit;
}

// The queue's bound leaves the memory throttling's heap limit room.
QueueBounds BusBounds() { return QueueBounds::ForHeapLimit(HeapLimit()); }

// The service manager's status line of a started core.
std::string ServiceStatus(const PluginHost::StartCounts& counts) {
  return "plugins: " + std::to_string(counts.loaded) + " loaded, " +
         std::to_string(counts.opened) + " opened, " +
         std::to_string(counts.failed) + " failed";
}

CrashReporter::Options CrashOptions(const std::string& exePath) {
  CrashReporter::Options options;
  const std::size_t slash = exePath.rfind('/');
  options.programName =
      slash == std::string::npos ? exePath : exePath.substr(slash + 1);
  return options;
}

}  // namespace

vuzozor::vuzozor(std::string exePath)
    : crash(CorePluginEventEntry, CrashOptions(exePath)),
      host(std::move(exePath), logSink.moduleNames(), this,
           CorePluginEventEntry,
           [this](const TiXmlDocument& document, uint32_t kinds) {
             settings.PublishDocument(document, kinds);
           }),
      channel(
          ioService, [this] { RequestStop(); },
          [this](const uint8_t* packet, uint32_t length,
                 uint32_t pluginNumber) {
            host.ForwardPacket(packet, length, pluginNumber);
          }),
      bus(
          logSink, host.plugins(),
          [this](uint32_t source, void* block, uint32_t length) {
            return channel.Send(source, block, length);
          },
          BusBounds()),
      settings(CoreDocumentEntry, kBuiltInVersion, &saveFailures),
      monitor(
          ioService, bus.dispatchWatch(),
          [this](bool throttling) {
            ioThreadRole.AssertHeld();
            settings.PublishMemoryStatus(throttling);
          },
          [this](bool low) { bus.SetThrottling(low); }, CorePluginEventEntry),
      statistics({bus, host.plugins(), channel, logSink, monitor, settings,
                  saveFailures},
                 HeapLimit()),
      statisticsTimer(ioService, [this] {
        ioThreadRole.AssertHeld();
        statistics.Publish();
      }) {}

vuzozor::~vuzozor() {
  // Runs first, while every member (and so the log path) is still alive.
  bus.ReportLeaks();
}

void vuzozor::RequestStop() {
  bus.RequestStop();
  channel.StopWaiting();
}

bool vuzozor::Start() {
  ScopedThreadRole main(mainThreadRole);
  ScopedThreadLabel mainLabel("main thread");
  // The core's side of the run cycle (plugins/run_cycle.h). It lives for the
  // one call: the signal watch and the I/O thread are the run's own.
  struct CoreSide {
    explicit CoreSide(vuzozor& owner) : core(owner) {}
    vuzozor& core;
    SignalWatch signals{core.ioService, [this] { core.RequestStop(); }};
    std::promise<bool> ioGo;
    std::thread ioThread;
    bool haveSupervisor = false;

    // A descriptor for the signal watch and the I/O thread. The I/O thread
    // runs the service only from ConnectSupervisor on.
    bool Prepare() REQUIRES(mainThreadRole) {
      core.crash.Install();
      core.host.SetMappingObserver([this](const std::string& path) {
        mainThreadRole.AssertHeld();
        core.crash.NoteMapping(path);
      });
      if (!signals.Open()) return false;
      try {
        ioThread = std::thread([this, go = ioGo.get_future()]() mutable {
          if (!go.get()) return;
          ScopedThreadRole io(ioThreadRole);
          ScopedThreadLabel label("I/O thread");
          core.ioService.run();
        });
      } catch (const std::exception& failure) {
        CORE_LOG(VZ_LEVEL_CRITICAL, "failed to start the I/O thread: %s",
                 failure.what());
        return false;
      }
      return true;
    }
    void ReadSettings() REQUIRES(mainThreadRole) {
      core.settings.Read();
      signals.Start();
      core.host.SetSaveFailures(&core.saveFailures);
    }
    void LoadPlugins() REQUIRES(mainThreadRole) { core.host.LoadPlugins(); }
    void ConnectSupervisor() REQUIRES(mainThreadRole) {
      haveSupervisor = core.channel.IsOpen();
      if (haveSupervisor) {
        core.channel.StartReceive();
        // Before the capabilities are narrowed: packet calls keep the I/O
        // thread's.
        core.channel.StartForwarding();
      }
      ioGo.set_value(true);
      if (haveSupervisor) {
        core.channel.WaitForIdentity(std::chrono::system_clock::now() +
                                     kIdentityWait);
      }
    }
    void OpenPlugins() REQUIRES(mainThreadRole) {
      core.host.OpenPlugins(
          [this](std::string& fileName, std::string& version) {
            SupervisorChannel::Identity supervisor = core.channel.identity();
            fileName = std::move(supervisor.fileName);
            version = std::move(supervisor.version);
          },
          core.settings.coreVersion());
    }
    void NarrowCapabilities() REQUIRES(mainThreadRole) {
      if (getuid() != 0) SetCapabilities(kRunningCapabilities);
    }
    void StartReaders() REQUIRES(mainThreadRole) { core.host.StartReaders(); }
    void StartMonitoring() REQUIRES(mainThreadRole) {
      core.monitor.Start(core.settings.throttlingEnabled(),
                         [this](bool dispatchStalled, int64_t nowNs) {
                           ioThreadRole.AssertHeld();
                           core.service.Tick(dispatchStalled, nowNs);
                         });
      core.statisticsTimer.Start(
          std::chrono::milliseconds(core.settings.statisticsIntervalMs()));
    }
    void PublishSettings() REQUIRES(mainThreadRole) {
      core.settings.WriteCore();
    }
    void ReportStarted() REQUIRES(mainThreadRole) {
      CORE_LOG(VZ_LEVEL_INFO, "successfully started core version %s",
               core.settings.coreVersion().c_str());
      core.service.Ready(ServiceStatus(core.host.startCounts()));
    }
    void DispatchEvents() REQUIRES(mainThreadRole) {
      ScopedThreadLabel dispatching("dispatch thread");
      core.bus.DispatchEvents();
    }
    void ReportStopping() REQUIRES(mainThreadRole) {
      core.service.Stopping();
      CORE_LOG(VZ_LEVEL_INFO, "stopping core version %s...",
               core.settings.coreVersion().c_str());
      core.host.ReportRunningPacketCall();
    }
    void StopMonitoring() REQUIRES(mainThreadRole) {
      core.monitor.Cancel();
      core.statisticsTimer.Cancel();
      if (core.channel.linkLost()) SleepFully(kLinkLostPauseSeconds);
    }
    void RefuseClaims() REQUIRES(mainThreadRole) { core.bus.RefuseClaims(); }
    void DrainPackets() REQUIRES(mainThreadRole) {
      core.channel.DrainForwarding(std::chrono::steady_clock::now() +
                                   kPacketDrainTime);
    }
    void ClosePlugins() REQUIRES(mainThreadRole) { core.host.ClosePlugins(); }
    // What the plugins sent up to their Close still goes out; sends from now
    // on (Unload's too) are refused rather than lost with the I/O thread.
    void StopIo() REQUIRES(mainThreadRole) {
      core.channel.StopSending(std::chrono::steady_clock::now() +
                               kSendDrainTime);
      core.ioService.stop();
      ioThread.join();
      core.channel.StopForwarding();
      core.channel.FreeOutgoing();
    }
    void UnloadPlugins() REQUIRES(mainThreadRole) {
      core.host.ReportDroppedPackets();
      core.host.UnloadPlugins();
      core.channel.ReportRefusals();
    }
    // The leaks are reported by the destructor, once every member is done.
    // The signal handlers stay: a stop signal from now on changes nothing.
    void Finish() REQUIRES(mainThreadRole) {}
  };
  CoreSide side(*this);
  return RunCycle(side);
}

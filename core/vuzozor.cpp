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
#include "monitor/memory_rules.h"
#include "plugins/run_cycle.h"

namespace vz {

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
    : crash_(logger_, CrashOptions(exePath)),
      host_(std::move(exePath), logSink_.moduleNames(), logger_, this,
            CorePluginEventEntry,
            [this](const TiXmlDocument& document, uint32_t kinds) {
              settings_.PublishDocument(document, kinds);
            }),
      channel_(
          ioService_, logger_, [this] { RequestStop(); },
          [this](const uint8_t* packet, uint32_t length,
                 uint32_t pluginNumber) {
            host_.ForwardPacket(packet, length, pluginNumber);
          }),
      bus_(
          logger_, host_.plugins(),
          [this](uint32_t source, void* block, uint32_t length) {
            return channel_.Send(source, block, length);
          },
          BusBounds()),
      settings_(CoreDocumentEntry, logger_, kBuiltInVersion, &saveFailures_),
      service_(logger_),
      monitor_(
          ioService_, bus_.dispatchWatch(),
          [this](bool throttling) {
            ioThreadRole.AssertHeld();
            settings_.PublishMemoryStatus(throttling);
          },
          [this](bool low) { bus_.SetThrottling(low); }, logger_),
      statistics_({bus_, host_.plugins(), channel_, logSink_, logger_, monitor_,
                   settings_, saveFailures_},
                  HeapLimit()),
      statisticsTimer_(ioService_, [this] {
        ioThreadRole.AssertHeld();
        statistics_.Publish();
      }) {}

vuzozor::~vuzozor() {
  // Runs first, while every member (and so the log path) is still alive.
  bus_.ReportLeaks();
}

void vuzozor::RequestStop() {
  bus_.RequestStop();
  channel_.StopWaiting();
}

bool vuzozor::Start() {
  ScopedThreadRole main(mainThreadRole);
  ScopedThreadLabel mainLabel("main thread");
  // The core's side of the run cycle (plugins/run_cycle.h). It lives for the
  // one call: the signal watch and the I/O thread are the run's own.
  struct CoreSide {
    explicit CoreSide(vuzozor& owner) : core(owner) {}
    vuzozor& core;
    SignalWatch signals{core.ioService_, core.logger_,
                        [this] { core.RequestStop(); }};
    std::promise<bool> ioGo;
    std::thread ioThread;
    bool haveSupervisor = false;

    // A descriptor for the signal watch and the I/O thread. The I/O thread
    // runs the service only from ConnectSupervisor on.
    bool Prepare() REQUIRES(mainThreadRole) {
      core.crash_.Install();
      core.host_.SetMappingObserver([this](const std::string& path) {
        mainThreadRole.AssertHeld();
        core.crash_.NoteMapping(path);
      });
      if (!signals.Open()) return false;
      try {
        ioThread = std::thread([this, go = ioGo.get_future()]() mutable {
          if (!go.get()) return;
          ScopedThreadRole io(ioThreadRole);
          ScopedThreadLabel label("I/O thread");
          core.ioService_.run();
        });
      } catch (const std::exception& failure) {
        core.logger_.Log(VZ_LEVEL_CRITICAL,
                         "failed to start the I/O thread: %s", failure.what());
        return false;
      }
      return true;
    }
    void ReadSettings() REQUIRES(mainThreadRole) {
      core.settings_.Read();
      signals.Start();
      core.host_.SetSaveFailures(&core.saveFailures_);
    }
    void LoadPlugins() REQUIRES(mainThreadRole) { core.host_.LoadPlugins(); }
    void ConnectSupervisor() REQUIRES(mainThreadRole) {
      haveSupervisor = core.channel_.IsOpen();
      if (haveSupervisor) {
        core.channel_.StartReceive();
        // Before the capabilities are narrowed: packet calls keep the I/O
        // thread's.
        core.channel_.StartForwarding();
      }
      ioGo.set_value(true);
      if (haveSupervisor) {
        core.channel_.WaitForIdentity(std::chrono::system_clock::now() +
                                      kIdentityWait);
      }
    }
    void OpenPlugins() REQUIRES(mainThreadRole) {
      core.host_.OpenPlugins(
          [this](std::string& fileName, std::string& version) {
            SupervisorChannel::Identity supervisor = core.channel_.identity();
            fileName = std::move(supervisor.fileName);
            version = std::move(supervisor.version);
          },
          core.settings_.coreVersion());
    }
    void NarrowCapabilities() REQUIRES(mainThreadRole) {
      if (getuid() != 0) SetCapabilities(core.logger_, kRunningCapabilities);
    }
    void StartReaders() REQUIRES(mainThreadRole) { core.host_.StartReaders(); }
    void StartMonitoring() REQUIRES(mainThreadRole) {
      core.monitor_.Start(core.settings_.throttlingEnabled(),
                          [this](bool dispatchStalled, int64_t nowNs) {
                            ioThreadRole.AssertHeld();
                            core.service_.Tick(dispatchStalled, nowNs);
                          });
      core.statisticsTimer_.Start(
          std::chrono::milliseconds(core.settings_.statisticsIntervalMs()));
    }
    void PublishSettings() REQUIRES(mainThreadRole) {
      core.settings_.WriteCore();
    }
    void ReportStarted() REQUIRES(mainThreadRole) {
      core.logger_.Log(VZ_LEVEL_INFO, "successfully started core version %s",
                       core.settings_.coreVersion().c_str());
      core.service_.Ready(ServiceStatus(core.host_.startCounts()));
    }
    void DispatchEvents() REQUIRES(mainThreadRole) {
      ScopedThreadLabel dispatching("dispatch thread");
      core.bus_.DispatchEvents();
    }
    void ReportStopping() REQUIRES(mainThreadRole) {
      core.service_.Stopping();
      core.logger_.Log(VZ_LEVEL_INFO, "stopping core version %s...",
                       core.settings_.coreVersion().c_str());
      core.host_.ReportRunningPacketCall();
    }
    void StopMonitoring() REQUIRES(mainThreadRole) {
      core.monitor_.Cancel();
      core.statisticsTimer_.Cancel();
      if (core.channel_.linkLost()) SleepFully(kLinkLostPauseSeconds);
    }
    void RefuseClaims() REQUIRES(mainThreadRole) { core.bus_.RefuseClaims(); }
    void DrainPackets() REQUIRES(mainThreadRole) {
      core.channel_.DrainForwarding(std::chrono::steady_clock::now() +
                                    kPacketDrainTime);
    }
    void ClosePlugins() REQUIRES(mainThreadRole) { core.host_.ClosePlugins(); }
    // What the plugins sent up to their Close still goes out; sends from now
    // on (Unload's too) are refused rather than lost with the I/O thread.
    void StopIo() REQUIRES(mainThreadRole) {
      core.channel_.StopSending(std::chrono::steady_clock::now() +
                                kSendDrainTime);
      core.ioService_.stop();
      ioThread.join();
      core.channel_.StopForwarding();
      core.channel_.FreeOutgoing();
    }
    void UnloadPlugins() REQUIRES(mainThreadRole) {
      core.host_.ReportDroppedPackets();
      core.host_.UnloadPlugins();
      core.channel_.ReportRefusals();
    }
    // The leaks are reported by the destructor, once every member is done.
    // The signal handlers stay: a stop signal from now on changes nothing.
    void Finish() REQUIRES(mainThreadRole) {}
  };
  CoreSide side(*this);
  return RunCycle(side);
}

}  // namespace vz

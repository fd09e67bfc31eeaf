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
#include "core/capabilities.h"
#include "core/signals.h"
#include "core/version.h"
#include "monitor/memory_rules.h"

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
    : crash(logger, CrashOptions(exePath)),
      host(std::move(exePath), logSink.moduleNames(), logger, this,
           CorePluginEventEntry,
           [this](const TiXmlDocument& document, uint32_t kinds) {
             settings.PublishDocument(document, kinds);
           }),
      channel(
          ioService, logger, [this] { RequestStop(); },
          [this](const uint8_t* packet, uint32_t length,
                 uint32_t pluginNumber) {
            host.ForwardPacket(packet, length, pluginNumber);
          }),
      bus(
          logger, host.plugins(),
          [this](uint32_t source, void* block, uint32_t length) {
            return channel.Send(source, block, length);
          },
          BusBounds()),
      settings(CoreDocumentEntry, logger, kBuiltInVersion, &saveFailures),
      service(logger),
      monitor(
          ioService, bus.dispatchWatch(),
          [this](bool throttling) {
            ioThreadRole.AssertHeld();
            settings.PublishMemoryStatus(throttling);
          },
          [this](bool low) { bus.SetThrottling(low); }, logger),
      statistics({bus, host.plugins(), channel, logSink, logger, monitor,
                  settings, saveFailures},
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
  crash.Install();
  host.SetMappingObserver([this](const std::string& path) {
    mainThreadRole.AssertHeld();
    crash.NoteMapping(path);
  });
  // Start-up. What the core needs for itself, a descriptor for the signal
  // watch and the I/O thread, is had first: a process that lacks them stops
  // before it has read or written a file or loaded a plugin. The I/O thread
  // runs the service only from the point the run cycle starts it at.
  SignalWatch signals(ioService, logger, [this] { RequestStop(); });
  if (!signals.Open()) return false;
  std::promise<bool> ioGo;
  std::thread ioThread;
  try {
    ioThread = std::thread([this, go = ioGo.get_future()]() mutable {
      if (!go.get()) return;
      ScopedThreadRole io(ioThreadRole);
      ScopedThreadLabel label("I/O thread");
      ioService.run();
    });
  } catch (const std::exception& failure) {
    logger.Log(VZ_LEVEL_CRITICAL, "failed to start the I/O thread: %s",
               failure.what());
    return false;
  }
  settings.Read();
  signals.Start();
  host.SetSaveFailures(&saveFailures);

  host.LoadPlugins();
  const bool haveSupervisor = channel.IsOpen();
  if (haveSupervisor) {
    channel.StartReceive();
    // Before the capabilities are narrowed: packet calls keep the I/O
    // thread's.
    channel.StartForwarding();
  }
  ioGo.set_value(true);
  if (haveSupervisor) {
    channel.WaitForIdentity(std::chrono::system_clock::now() + kIdentityWait);
  }
  host.OpenPlugins(
      [this](std::string& fileName, std::string& version) {
        SupervisorChannel::Identity supervisor = channel.identity();
        fileName = std::move(supervisor.fileName);
        version = std::move(supervisor.version);
      },
      settings.coreVersion());
  if (getuid() != 0) SetCapabilities(logger, kRunningCapabilities);
  host.StartReaders();
  monitor.Start(settings.throttlingEnabled(),
                [this](bool dispatchStalled, int64_t nowNs) {
                  ioThreadRole.AssertHeld();
                  service.Tick(dispatchStalled, nowNs);
                });
  statisticsTimer.Start(
      std::chrono::milliseconds(settings.statisticsIntervalMs()));
  settings.WriteCore();
  logger.Log(VZ_LEVEL_INFO, "successfully started core version %s",
             settings.coreVersion().c_str());
  service.Ready(ServiceStatus(host.startCounts()));

  // Run.
  {
    ScopedThreadLabel dispatching("dispatch thread");
    bus.DispatchEvents();
  }

  // Shut-down.
  service.Stopping();
  logger.Log(VZ_LEVEL_INFO, "stopping core version %s...",
             settings.coreVersion().c_str());
  host.ReportRunningPacketCall();
  monitor.Cancel();
  statisticsTimer.Cancel();
  if (channel.linkLost()) SleepFully(kLinkLostPauseSeconds);
  // A carrier waiting to post could otherwise keep its plugin's drain in
  // ClosePlugins waiting for ever, on a block kept by a plugin that closes
  // later.
  bus.RefuseClaims();
  channel.DrainForwarding(std::chrono::steady_clock::now() + kPacketDrainTime);
  host.ClosePlugins();
  // What the plugins sent up to their Close still goes out; sends from now
  // on (Unload's too) are refused rather than lost with the I/O thread.
  channel.StopSending(std::chrono::steady_clock::now() + kSendDrainTime);
  ioService.stop();
  ioThread.join();
  channel.StopForwarding();
  channel.FreeOutgoing();
  host.ReportDroppedPackets();
  host.UnloadPlugins();
  channel.ReportRefusals();
  // The signal handlers stay: a stop signal from now on changes nothing.
  return true;
}

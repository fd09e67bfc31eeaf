// Construction, destruction, the stop request and the run cycle.
#include "core/vuzozor.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "core/version.h"
#include "log/log_message.h"

vuzozor* coreInstance = nullptr;

namespace {

constexpr auto kIdentityWait = std::chrono::seconds(10);
constexpr std::time_t kLinkLostPauseSeconds = 60;

// Sleeps the whole time, resuming after signals.
void SleepFully(std::time_t seconds) {
  timespec remaining{seconds, 0};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

// The signal set's handler interrupts whatever system call the thread that
// takes the signal is in; a console line written then would be lost.
void RestartInterruptedCalls(int signal) {
  struct sigaction action {};
  if (sigaction(signal, nullptr, &action) != 0) return;
  action.sa_flags |= SA_RESTART;
  sigaction(signal, &action, nullptr);
}

bool CheckBlocksRequested() {
  const char* value = std::getenv("VUZOZOR_CHECK_BLOCKS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

vuzozor::vuzozor(std::string exePath)
    : ipcSocket(ioService),
      exePath(std::move(exePath)),
      checkBlocks(CheckBlocksRequested()),
      settings(CorePluginEventEntry, kBuiltInVersion),
      monitor(
          ioService, dispatchWatch,
          [this](bool throttling) {
            ioThreadRole.AssertHeld();
            settings.PublishMemoryStatus(throttling);
          },
          [this](bool low) { throttlingActive = low; },
          CorePluginEventEntry) {
  coreInstance = this;
}

vuzozor::~vuzozor() {
  // Runs first, while every member (and so the log path) is still alive.
  ReportLeaks();
  // Lines logged before a dispatch loop that never ran (Init failed) are
  // still queued, each with the copy of its text.
  for (const _EventParmsIn& record : eventQueue) std::free(record.data);
}

int64_t vuzozor::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void vuzozor::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(eventQueueLock);
    stopRequested = true;
  }
  eventQueueCondition.notify_one();
}

void vuzozor::WaitForSupervisorIdentity() {
  std::unique_lock<std::mutex> lock(eventQueueLock);
  auto deadline = std::chrono::system_clock::now() + kIdentityWait;
  eventQueueCondition.wait_until(lock, deadline, [this] {
    return identityReceived || stopRequested.load();
  });
}

void vuzozor::Start() {
  ScopedThreadRole mainRole(mainThreadRole);
  // Start-up.
  plugins.Clear();
  settings.Read();

  boost::asio::signal_set signals(ioService);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) {
    boost::system::error_code ignored;
    signals.add(signal, ignored);
    RestartInterruptedCalls(signal);
  }
  signals.async_wait([this](const boost::system::error_code&, int) {
    RequestStop();
  });

  LoadPlugins();
  const bool haveSupervisor = ipcSocket.is_open();
  if (haveSupervisor) StartReceive();
  std::thread ioThread([this] {
    ScopedThreadRole ioRole(ioThreadRole);
    ioService.run();
  });
  if (haveSupervisor) WaitForSupervisorIdentity();
  OpenPlugins();
  if (getuid() != 0) SetCapabilities(0x3000);
  for (PLUGININFO& plugin : plugins.MainThreadView()) {
    if (plugin.info.wantsReader) StartAsyncReader(plugin);
  }
  monitor.Start(settings.throttlingEnabled());
  settings.WriteCore();
  CORE_LOG(VZ_LEVEL_INFO, "successfully started core version %s",
           settings.coreVersion().c_str());

  // Run.
  DispatchEvents();

  // Shut-down.
  CORE_LOG(VZ_LEVEL_INFO, "stopping core version %s...",
           settings.coreVersion().c_str());
  monitor.Cancel();
  if (linkLost) SleepFully(kLinkLostPauseSeconds);
  ClosePlugins();
  ioService.stop();
  ioThread.join();
  FreeOutgoingPackets();
  UnloadPlugins();
  plugins.Clear();
  // Leaving the scope releases the signal set: its pending wait is dropped
  // unrun and the three signals get their default actions back.
}

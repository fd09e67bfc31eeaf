// Construction, destruction, the stop request and the run cycle.
#include "core/vuzozor.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/version.h"
#include "log/log_message.h"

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

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

}  // namespace

vuzozor::vuzozor(std::string exePath)
    : monitorTimer(ioService, std::chrono::milliseconds(100)),
      ipcSocket(ioService),
      bus(logSink, plugins,
          [this](void* block, uint32_t length) {
            return SendToSupervisor(block, length);
          }),
      exePath(std::move(exePath)) {}

vuzozor::~vuzozor() {
  // Runs first, while every member (and so the log path) is still alive.
  bus.ReportLeaks();
}

bool vuzozor::SendToSupervisor(void* block, uint32_t length) {
  std::unique_ptr<void, FreeDeleter> owned(block);
  // Once a write has failed nothing more is sent.
  if (!ipcOpen.load() || ipcWriteFailed.load(std::memory_order_relaxed)) {
    return false;
  }
  // The handler owns the block: if the service stops before running it, the
  // block is freed with the handler.
  boost::asio::post(ioService,
                    [this, owned = std::move(owned), length]() mutable {
                      QueueSend(owned.release(), length);
                    });
  return true;
}

int64_t vuzozor::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void vuzozor::RequestStop() {
  bus.RequestStop();
  // Taken so that the start-up wait cannot miss the signal between its test
  // of the stop request and its wait.
  MutexLock lock(&identityLock);
  identityCondition.Signal();
}

void vuzozor::WaitForSupervisorIdentity() {
  MutexLock lock(&identityLock);
  auto deadline = std::chrono::system_clock::now() + kIdentityWait;
  identityCondition.AssertBoundTo(identityLock);
  while (!identityReceived && !bus.stopRequested()) {
    if (!identityCondition.WaitUntil(deadline)) return;
  }
}

void vuzozor::Start() {
  ScopedThreadRole mainRole(mainThreadRole);
  // Start-up.
  coreVersion = kBuiltInVersion;
  plugins.Clear();
  ReadSettings();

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
  std::thread ioThread([this] { ioService.run(); });
  if (haveSupervisor) WaitForSupervisorIdentity();
  OpenPlugins();
  if (getuid() != 0) SetCapabilities(0x3000);
  for (PLUGININFO& plugin : plugins.MainThreadView()) {
    if (plugin.info.wantsReader) StartAsyncReader(plugin);
  }
  ArmMonitorTimer();
  WriteCoreSettings();
  CORE_LOG(VZ_LEVEL_INFO, "successfully started core version %s",
           coreVersion.c_str());

  // Run.
  bus.DispatchEvents();

  // Shut-down.
  CORE_LOG(VZ_LEVEL_INFO, "stopping core version %s...", coreVersion.c_str());
  CancelMonitorTimer();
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

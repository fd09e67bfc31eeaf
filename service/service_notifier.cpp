#include "service/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/error_text.h"
#include "base/mutex.h"
#include "base/rate_limited_count.h"
#include "log/logger.h"

namespace vz {

namespace {

// How long the destructor waits for a send the manager holds up: the
// process ends soon after, and the manager has its own stop timeout.
constexpr auto kStopWait = std::chrono::seconds(1);
// How often a notifier leaving its sending thread behind looks whether the
// thread's line is written; a line never waits for its output.
constexpr auto kLinePoll = std::chrono::milliseconds(1);
// At most one line a minute on pings merged while the manager did not read.
constexpr int64_t kMergedPingLineNs = 60 * kNanosecondsPerSecond;

}  // namespace

// The notes the run cycle and the monitor leave for the sending thread: at
// most one of each kind waits (a bound of three messages), sent in the
// order READY, WATCHDOG, STOPPING.
struct ServiceNotifier::Outbox {
  Mutex mutex;
  CondVar changed{&mutex};
  std::string ready GUARDED_BY(mutex);  // empty: none waiting
  bool ping GUARDED_BY(mutex) = false;
  bool stopping GUARDED_BY(mutex) = false;
  bool quit GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;
  RateLimitedCount mergedPings{kMergedPingLineNs};
  std::atomic<bool> failureLogged{false};  // sending thread only, in effect
  // Where the sending thread's line goes; cleared by a notifier that leaves
  // the thread behind, which then waits out a line in progress (`logging`,
  // counted before the logger is read).
  std::atomic<Logger*> logger{nullptr};
  std::atomic<int> logging{0};

  // Sending thread: sends `state`; the first failure of all is logged.
  void Send(const std::string& state) {
    const int rc = sd_notify(0, state.c_str());
    if (rc > 0 || failureLogged.exchange(true)) return;
    // 0: the socket name was taken out of the environment meanwhile.
    const std::string why =
        rc == 0 ? "NOTIFY_SOCKET is not set" : ErrorText(-rc);
    const std::string first = state.substr(0, state.find('\n'));
    logging.fetch_add(1, std::memory_order_seq_cst);
    if (Logger* to = logger.load(std::memory_order_seq_cst)) {
      to->Log(VZ_LEVEL_WARNING,
              "cannot notify the service manager (%s): %s; later failures "
              "are not logged",
              first.c_str(), why.c_str());
    }
    logging.fetch_sub(1, std::memory_order_release);
  }

  void Run() {
    for (;;) {
      std::string state;
      {
        MutexLock lock(&mutex);
        while (!quit && ready.empty() && !ping && !stopping)
          changed.Wait(&mutex);
        if (!ready.empty()) {
          state.swap(ready);
        } else if (ping) {
          ping = false;
          state = "WATCHDOG=1";
        } else if (stopping) {
          stopping = false;
          state = "STOPPING=1";
        } else {
          finished = true;
          changed.SignalAll();
          return;
        }
      }
      Send(state);
    }
  }
};

ServiceNotifier::ServiceNotifier(Logger& logger)
    : logger_(logger), outbox_(std::make_shared<Outbox>()) {
  outbox_->logger.store(&logger_);
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  if (!enabled_) return;
  uint64_t watchdogUs = 0;
  const int watchdog = sd_watchdog_enabled(0, &watchdogUs);
  if (watchdog < 0) {
    // Logged by Ready, when the log path exists.
    watchdogError_ = -watchdog;
  } else if (watchdog > 0 && watchdogUs > 0) {
    pingIntervalNs_ =
        static_cast<int64_t>(watchdogUs) * 1000 / kPingsPerWatchdogTime;
  }
  sender_ = std::thread([outbox = outbox_] { outbox->Run(); });
}

ServiceNotifier::~ServiceNotifier() {
  if (!sender_.joinable()) return;
  bool finished = false;
  {
    MutexLock lock(&outbox_->mutex);
    outbox_->quit = true;
    outbox_->changed.SignalAll();
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (!outbox_->finished &&
           outbox_->changed.WaitUntil(&outbox_->mutex, deadline)) {
    }
    finished = outbox_->finished;
  }
  if (finished) {
    sender_.join();
  } else {
    // Held in a send by a manager that does not read; it owns its outbox
    // and returns when the send does, or ends with the process. The logger
    // may go before it does.
    outbox_->logger.store(nullptr, std::memory_order_seq_cst);
    while (outbox_->logging.load(std::memory_order_acquire) != 0) {
      std::this_thread::sleep_for(kLinePoll);
    }
    sender_.detach();
  }
}

void ServiceNotifier::Ready(const std::string& status) {
  mainThreadRole.AssertHeld();
  if (!enabled_) return;
  if (watchdogError_ != 0) {
    logger_.Log(VZ_LEVEL_WARNING,
                "cannot read the watchdog settings (WATCHDOG_USEC, "
                "WATCHDOG_PID): %s; no watchdog pings are sent",
                ErrorText(watchdogError_).c_str());
  }
  MutexLock lock(&outbox_->mutex);
  outbox_->ready = "READY=1\nSTATUS=" + status;
  outbox_->changed.SignalAll();
}

void ServiceNotifier::Stopping() {
  mainThreadRole.AssertHeld();
  if (!enabled_) return;
  MutexLock lock(&outbox_->mutex);
  outbox_->stopping = true;
  outbox_->changed.SignalAll();
}

void ServiceNotifier::Tick(bool dispatchStalled, int64_t nowNs) {
  ioThreadRole.AssertHeld();
  if (pingIntervalNs_ == 0) return;
  if (dispatchStalled != stalled_) {
    stalled_ = dispatchStalled;
    if (dispatchStalled) {
      logger_.Log(VZ_LEVEL_WARNING,
                  "the dispatch loop is held up by a plugin call: no more "
                  "watchdog pings until it returns");
    } else {
      logger_.Log(VZ_LEVEL_INFO,
                  "the dispatch loop runs again: watchdog pings resume");
    }
  }
  if (dispatchStalled) return;
  if (lastPingNs_ != 0 && nowNs - lastPingNs_ < pingIntervalNs_) return;
  lastPingNs_ = nowNs;
  bool merged = false;
  {
    MutexLock lock(&outbox_->mutex);
    merged = outbox_->ping;
    outbox_->ping = true;
    outbox_->changed.SignalAll();
  }
  uint64_t count = 0;
  if (merged && outbox_->mergedPings.Count(count, nowNs)) {
    logger_.Log(
        VZ_LEVEL_WARNING,
        "the service manager is not taking notifications: %llu watchdog "
        "pings merged into one still waiting to be sent",
        static_cast<unsigned long long>(count));
  }
}

}  // namespace vz

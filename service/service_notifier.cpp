#include "service/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>

#include "base/error_text.h"
#include "log/log_message.h"

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  if (!enabled_) return;
  uint64_t watchdogUs = 0;
  const int watchdog = sd_watchdog_enabled(0, &watchdogUs);
  if (watchdog < 0) {
    // Logged later, when the log path exists: the constructor runs first.
    pingIntervalNs_ = 0;
    watchdogError_ = -watchdog;
  } else if (watchdog > 0 && watchdogUs > 0) {
    pingIntervalNs_ =
        static_cast<int64_t>(watchdogUs) * 1000 / kPingsPerWatchdogTime;
  }
}

void ServiceNotifier::Notify(const char* state) {
  const int rc = sd_notify(0, state);
  if (rc > 0 || failureLogged_.exchange(true)) return;
  // 0: the socket name was taken out of the environment meanwhile.
  const std::string why =
      rc == 0 ? "NOTIFY_SOCKET is not set" : ErrorText(-rc);
  const char* end = std::strchr(state, '\n');
  const int shown = end == nullptr ? static_cast<int>(std::strlen(state))
                                   : static_cast<int>(end - state);
  CORE_LOG(VZ_LEVEL_WARNING,
           "cannot notify the service manager (%.*s): %s; later failures "
           "are not logged",
           shown, state, why.c_str());
}

void ServiceNotifier::Ready(const std::string& status) {
  mainThreadRole.AssertHeld();
  if (!enabled_) return;
  if (watchdogError_ != 0) {
    CORE_LOG(VZ_LEVEL_WARNING,
             "cannot read the watchdog settings (WATCHDOG_USEC, "
             "WATCHDOG_PID): %s; no watchdog pings are sent",
             ErrorText(watchdogError_).c_str());
  }
  Notify(("READY=1\nSTATUS=" + status).c_str());
}

void ServiceNotifier::Stopping() {
  mainThreadRole.AssertHeld();
  if (enabled_) Notify("STOPPING=1");
}

void ServiceNotifier::Tick(bool dispatchStalled, int64_t nowNs) {
  ioThreadRole.AssertHeld();
  if (pingIntervalNs_ == 0) return;
  if (dispatchStalled != stalled_) {
    stalled_ = dispatchStalled;
    if (dispatchStalled) {
      CORE_LOG(VZ_LEVEL_WARNING,
               "the dispatch loop is held up by a plugin call: no more "
               "watchdog pings until it returns");
    } else {
      CORE_LOG(VZ_LEVEL_INFO,
               "the dispatch loop runs again: watchdog pings resume");
    }
  }
  if (dispatchStalled) return;
  if (lastPingNs_ != 0 && nowNs - lastPingNs_ < pingIntervalNs_) return;
  lastPingNs_ = nowNs;
  Notify("WATCHDOG=1");
}

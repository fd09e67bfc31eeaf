// Tells the service manager how the core is doing, by its notify protocol:
// READY=1 with a STATUS= line once the core has started, STOPPING=1 when the
// stop begins, and WATCHDOG=1 from the monitor's tick while the dispatch
// loop is not held up by a plugin call, so that a stalled core stops the
// pings and the manager restarts it.
//
// Everything happens only when the environment names a notify socket
// (NOTIFY_SOCKET, a path or an abstract "@name"); the watchdog only when it
// also asks for pings (WATCHDOG_USEC, and WATCHDOG_PID when set naming this
// process). Both are read once, at construction.
//
// A send waits while the manager's receive queue is full, so the sends are
// made by a thread of their own: the monitor's tick and the run cycle only
// leave a note for it, and never wait for the manager.
#ifndef VZ_SERVICE_SERVICE_NOTIFIER_H_
#define VZ_SERVICE_SERVICE_NOTIFIER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "base/thread_role.h"

namespace vz {

class Logger;

class ServiceNotifier {
 public:
  // The monitor ticks every 100 ms; a ping is sent on the first tick after a
  // quarter of the watchdog time has gone by, which keeps the gap between
  // two pings below half of it for any watchdog time of 400 ms and more.
  static constexpr int kPingsPerWatchdogTime = 4;

  // Starts the sending thread when there is a notify socket; throws
  // std::system_error when it cannot be had. Lines go to `logger`, which
  // outlives the notifier.
  explicit ServiceNotifier(Logger& logger);
  // Waits for the sending thread a short time (kStopWait in the source) and
  // leaves it behind, harmless, when the manager holds its send up longer.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Main thread, at the point the core has started: READY=1 and
  // STATUS=`status`.
  void Ready(const std::string& status) REQUIRES(mainThreadRole);
  // Main thread, as the stop begins: STOPPING=1.
  void Stopping() REQUIRES(mainThreadRole);
  // I/O thread, from each monitor tick at `nowNs` (steady clock): a ping
  // when one is due and `dispatchStalled` is false. The first tick that
  // finds the loop stalled, and the first after it that finds it running
  // again, each log one line. A ping due while the one before has not gone
  // out yet is merged into it, counted, and logged at a bounded rate.
  void Tick(bool dispatchStalled, int64_t nowNs) REQUIRES(ioThreadRole);

  // Read-only after construction.
  bool enabled() const { return enabled_; }
  // 0 when the manager asks for no pings.
  int64_t pingIntervalNs() const { return pingIntervalNs_; }

  struct Outbox;  // shared with the sending thread, which may outlive this

 private:
  // Read-only after construction.
  Logger& logger_;  // thread-safe
  bool enabled_ = false;
  int64_t pingIntervalNs_ = 0;
  // The errno of a WATCHDOG_USEC or WATCHDOG_PID that does not read, logged
  // by Ready; 0 when they read or are not set.
  int watchdogError_ = 0;
  const std::shared_ptr<Outbox> outbox_;
  std::thread sender_;  // constructor and destructor only

  int64_t lastPingNs_ GUARDED_BY(ioThreadRole) = 0;  // 0: none yet
  bool stalled_ GUARDED_BY(ioThreadRole) = false;
};

}  // namespace vz

#endif  // VZ_SERVICE_SERVICE_NOTIFIER_H_

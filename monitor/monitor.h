// The periodic monitor: every 100 ms on the I/O thread it looks for jumps of
// the wall clock, for a plugin call that holds up the dispatch loop, and,
// about once a second, at the heap, from which it derives memory throttling
// with its hold-off.
#ifndef VZ_MONITOR_MONITOR_H_
#define VZ_MONITOR_MONITOR_H_

#include <vuzozor/plugin_api.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <ctime>
#include <functional>

#include "base/call_watch.h"
#include "base/thread_annotations.h"
#include "base/thread_role.h"
#include "log/logger.h"
#include "monitor/memory_rules.h"

namespace vz {

class Monitor {
 public:
  // Called on the I/O thread when the memory-status document is due (the
  // first tick while throttling is enabled, each change of the throttling
  // state), with the latest heap reading, which the document carries.
  using MemoryStatus = std::function<void(bool throttling)>;
  // Called on the I/O thread after each heap check with its bare result
  // (true: memory low), whatever the hold-off makes of it.
  using HeapChecked = std::function<void(bool low)>;
  // Called on the I/O thread at the end of each tick at `nowNs` (steady
  // clock), with whether a dispatch call has run past CallWatch::kStallNs.
  using TickHook = std::function<void(bool dispatchStalled, int64_t nowNs)>;

  // The first tick is due 100 ms after construction. `io` runs on the I/O
  // thread and is kept from running out of work by its owner until after
  // Cancel. `dispatchWatch` is the dispatch loop's call watch; it and
  // `logger` (where the monitor's lines go) outlive the monitor.
  Monitor(boost::asio::io_context& io, CallWatch& dispatchWatch,
          MemoryStatus memoryStatus, HeapChecked heapChecked, Logger& logger);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Main thread, once: has the I/O thread start the ticks. The heap part
  // runs only when `throttlingEnabled`; `tickHook`, when set, is called from
  // every tick.
  void Start(bool throttlingEnabled, TickHook tickHook = {})
      REQUIRES(mainThreadRole);
  // Main thread, after Start: no tick runs once this returns. It waits for
  // a tick in progress only (a tick calls no plugin), never for the I/O
  // thread, which may be inside a plugin's packet call.
  void Cancel() REQUIRES(mainThreadRole);

  // The latest heap reading. Any thread.
  bool throttling() const { return throttling_.load(); }

 private:
  void Arm() REQUIRES(ioThreadRole);
  void Tick() REQUIRES(ioThreadRole);
  void UpdateThrottling(bool low) REQUIRES(ioThreadRole);

  // Read-only after construction.
  boost::asio::io_context& io_;
  CallWatch& dispatchWatch_;
  const MemoryStatus memoryStatus_;
  const HeapChecked heapChecked_;
  // Thread-safe.
  Logger& logger_;

  // I/O thread only, from Start on.
  boost::asio::steady_timer timer_ GUARDED_BY(ioThreadRole);
  bool throttlingEnabled_ GUARDED_BY(ioThreadRole) = false;
  TickHook tickHook_ GUARDED_BY(ioThreadRole);
  uint32_t heapLimit_ GUARDED_BY(ioThreadRole) = 0;  // bytes; 0: no tick yet
  std::time_t lastWallSecond_ GUARDED_BY(ioThreadRole) = 0;  // 0: no tick yet
  // The boot clock's reading (ns) at the tick that read lastWallSecond_.
  int64_t lastTickNs_ GUARDED_BY(ioThreadRole) = 0;
  int64_t lowMemorySince_ GUARDED_BY(ioThreadRole) = kNotThrottling;

  // Written on the I/O thread, read anywhere.
  std::atomic<bool> throttling_{false};
  // Set while a tick runs (I/O thread), and for good by Cancel (main
  // thread); each side sets its own flag before it reads the other's.
  std::atomic<bool> ticking_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace vz

#endif  // VZ_MONITOR_MONITOR_H_

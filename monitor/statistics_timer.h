// The timer that has the statistics document posted every interval, on the
// I/O thread, beside the monitor's ticks.
#ifndef VZ_MONITOR_STATISTICS_TIMER_H_
#define VZ_MONITOR_STATISTICS_TIMER_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

#include "base/thread_annotations.h"
#include "base/thread_role.h"

namespace vz {

class StatisticsTimer {
 public:
  // Called on the I/O thread once per interval.
  using Due = std::function<void()>;

  // `io` runs on the I/O thread and is kept from running out of work by
  // its owner until after Cancel.
  StatisticsTimer(boost::asio::io_context& io, Due due);
  StatisticsTimer(const StatisticsTimer&) = delete;
  StatisticsTimer& operator=(const StatisticsTimer&) = delete;

  // Main thread, once: the first call comes `interval` from now, the next
  // ones `interval` apart, counted from the first, so that they do not drift
  // by the time each takes.
  void Start(std::chrono::milliseconds interval) REQUIRES(mainThreadRole);
  // Main thread, after Start: no call begins once this returns. A call in
  // progress goes on (what it reads stays valid until the I/O thread is
  // joined).
  void Cancel() REQUIRES(mainThreadRole);

 private:
  void Arm() REQUIRES(ioThreadRole);

  // Read-only after construction.
  boost::asio::io_context& io_;
  const Due due_;

  // I/O thread only, from Start on.
  boost::asio::steady_timer timer_ GUARDED_BY(ioThreadRole);
  std::chrono::milliseconds interval_ GUARDED_BY(ioThreadRole){0};
  // Set for good by Cancel (main thread), read by the I/O thread.
  std::atomic<bool> cancelled_{false};
};

}  // namespace vz

#endif  // VZ_MONITOR_STATISTICS_TIMER_H_

// The signals the core catches, and how they reach it.
//
// The handlers only record a signal and wake the watch; the watch, on the
// I/O thread, acts on it: a stop signal (SIGINT, SIGTERM, SIGQUIT) asks for
// the stop, and SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM, which the core ignores,
// are logged the first time each comes. Once installed, a handler stays
// until the process exits, so that no signal during or after the shut-down
// ends the process by its default action or changes its exit status. A
// program that a plugin starts gets the default actions back: exec resets a
// caught signal, where it would keep an ignored one.
#ifndef VZ_CORE_SIGNALS_H_
#define VZ_CORE_SIGNALS_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>

#include "log/logger.h"

namespace vz {

// Main thread, before any other thread exists. SIGPIPE gets a handler that
// does nothing (a write to a closed pipe or socket fails with EPIPE instead
// of ending the process), and the four ignored signals are recorded from
// now on. Stop signals keep their default actions until SignalWatch::Start.
void CatchQuietSignals();

class SignalWatch {
 public:
  // `stop` runs on the I/O thread for each wake-up that found a stop signal.
  // Lines go to `logger`, which outlives the watch.
  SignalWatch(boost::asio::io_context& io, Logger& logger,
              std::function<void()> stop);
  // Leaves the handlers and the wake-up descriptor in place.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Main thread, once, first: makes the wake-up descriptor. False after a
  // level-100 line with the reason.
  bool Open();
  // Main thread, once, after a true Open and before the I/O thread runs:
  // catches the stop signals and arms the watch.
  void Start();

 private:
  void Arm();
  void OnWake(const boost::system::error_code& error);

  // I/O thread only, after Start.
  boost::asio::posix::stream_descriptor wake_;
  Logger& logger_;  // thread-safe
  const std::function<void()> stop_;
  uint32_t logged_ = 0;  // bit n: signal n was logged
};

}  // namespace vz

#endif  // VZ_CORE_SIGNALS_H_

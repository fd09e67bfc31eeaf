// The stop signals (SIGINT, SIGTERM, SIGQUIT), caught on a thread of their
// own: a stop is requested whatever the core's other threads are in, a
// plugin's packet call on the I/O thread included.
//
// The handler only writes the signal's number into a pipe; the thread reads
// it and calls the stop. The signals are not blocked, so processes that
// plugins start get the default actions back at exec as usual.
#ifndef VZ_CORE_STOP_SIGNALS_H_
#define VZ_CORE_STOP_SIGNALS_H_

#include <functional>
#include <thread>

#include "base/thread_annotations.h"
#include "base/thread_role.h"

class StopSignals {
 public:
  // Called on the signal thread for each stop signal; any number of times.
  using OnStop = std::function<void()>;

  explicit StopSignals(OnStop onStop);
  // Ends the thread if Stop was not called.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Main thread, once: starts the thread, then installs the handlers. False
  // after a logged failure (no pipe, no thread); the signals then keep their
  // default actions.
  bool Start() REQUIRES(mainThreadRole);
  // Main thread, once the core has stopped (the destructor, if not called):
  // the signals are ignored from now on (there is nothing left to stop, and
  // the exit status stays the run's), and the thread is joined.
  void Stop();

 private:
  void Run();

  const OnStop onStop_;
  // Main thread only.
  std::thread thread_;
};

#endif  // VZ_CORE_STOP_SIGNALS_H_

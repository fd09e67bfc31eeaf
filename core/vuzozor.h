// The core object: one per process. It composes the subsystems, wires them
// together and runs the run cycle; each subsystem owns its state and locks.
//
// The entry point builds it on the main thread's stack, calls Init once and
// then Start, which runs the whole life of the server and returns after the
// plugins are unloaded.
#ifndef VZ_CORE_VUZOZOR_H_
#define VZ_CORE_VUZOZOR_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "core/statistics_report.h"
#include "crash/crash_reporter.h"
#include "events/event_bus.h"
#include "ipc/supervisor_channel.h"
#include "log/logger.h"
#include "monitor/monitor.h"
#include "monitor/statistics_timer.h"
#include "plugins/plugin_host.h"
#include "service/service_notifier.h"
#include "settings/settings.h"
#include "xml/save_failures.h"

namespace vz {

class vuzozor {
 public:
  explicit vuzozor(std::string exePath);
  ~vuzozor();
  vuzozor(const vuzozor&) = delete;
  vuzozor& operator=(const vuzozor&) = delete;

  // Main thread, once, before Start: user, groups, capabilities and the
  // pipe. False after a logged failure.
  bool Init(int pipeFd);
  // Main thread: the run cycle; returns when the core has stopped and the
  // plugins are unloaded. False, after a level-100 line and before any
  // plugin is loaded, when the signal watch or the I/O thread cannot be had.
  bool Start();
  // Any thread, any number of times.
  void RequestStop();

 private:
  // Members in construction order: later ones use earlier ones. Each is
  // thread-safe as its header says.
  // First, so that it reports until the last member is gone; it logs only
  // from Start on.
  CrashReporter crash_;
  LogSink logSink_;
  // Every subsystem's lines go through it; the bus, once there, forwards
  // them to the plugins.
  Logger logger_{logSink_};
  SaveFailures saveFailures_;
  PluginHost host_;
  // Runs on the I/O thread; post() and stop() are safe from any thread. The
  // work guard keeps the I/O thread in it until Start stops it, so that work
  // posted to it (the monitor's cancel) always runs.
  boost::asio::io_context ioService_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      ioWork_{ioService_.get_executor()};
  SupervisorChannel channel_;
  EventBus bus_;
  Settings settings_;
  // Before the monitor, whose ticks use it.
  ServiceNotifier service_;
  Monitor monitor_;
  StatisticsReport statistics_;
  StatisticsTimer statisticsTimer_;
};

}  // namespace vz

#endif  // VZ_CORE_VUZOZOR_H_

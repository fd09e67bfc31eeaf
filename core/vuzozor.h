// The core object: one per process, owner of every piece of core state.
//
// The entry point builds it on the main thread's stack, calls Init once and
// then Start, which runs the whole life of the server and returns after the
// plugins are unloaded.
#ifndef VZ_CORE_VUZOZOR_H_
#define VZ_CORE_VUZOZOR_H_

#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "events/event_bus.h"
#include "ipc/supervisor_channel.h"
#include "log/log_sink.h"
#include "plugins/plugin_host.h"

class TiXmlDocument;

class vuzozor {
 public:
  explicit vuzozor(std::string exePath);
  vuzozor(const vuzozor&) = delete;
  vuzozor& operator=(const vuzozor&) = delete;

  virtual ~vuzozor();
  // Steady-clock reading in nanoseconds.
  virtual int64_t Now();
  // Builds and publishes the memory-status document.
  virtual void PublishMemoryStatus();

  // Privileges and the pipe; once, before Start. False after a logged failure.
  bool Init(int pipeFd);
  // The run cycle; returns when the core has stopped and plugins are unloaded.
  void Start();
  // Any thread, any number of times.
  void RequestStop();

 private:
  // core/
  void SetCapabilities(uint32_t mask);

  // settings/
  void ReadSettings();
  void WriteCoreSettings();
  void PublishDocument(const TiXmlDocument& document, uint32_t kinds);
  void ArmMonitorTimer();
  void OnMonitorTimer(const boost::system::error_code& error);
  void MonitorTick();
  void UpdateThrottling(bool low);
  // Main thread: cancels the monitor on ioThread and waits until it is done.
  void CancelMonitorTimer();

  // Members in construction order: later ones use earlier ones.

  // Thread-safe on its own; moduleNames is its table of names.
  LogSink logSink;
  ModuleNames& moduleNames = logSink.moduleNames();
  // Loads, opens, closes and unloads the plugins (main thread) and forwards
  // supervisor packets to them (ioThread).
  PluginHost host;

  // Runs on ioThread; post() and stop() are safe from any thread.
  boost::asio::io_context ioService;
  // Armed first by the main thread in Start, then ioThread only (the main
  // thread again once ioThread has run out of work: CancelMonitorTimer).
  boost::asio::steady_timer monitorTimer;
  // Taken over by Init; see its header for the threads of each member.
  SupervisorChannel channel;
  // The queue, the dispatch loop and the stop request; thread-safe.
  EventBus bus;

  // Written by the main thread before any other thread exists; read-only
  // afterwards.
  std::string productFamily = "Trellane";
  std::string coreVersion;
  // Written by ReadSettings before any thread exists; read-only afterwards.
  bool throttlingEnabled = true;
  // Written by ReadSettings before any thread exists; read-only afterwards.
  // Set when core.xml did not load and could not be moved aside, so that
  // WriteCoreSettings does not write over it.
  bool keepCoreFile = false;
  // Written on ioThread, read anywhere; the bus has its own copy.
  std::atomic<bool> throttlingActive{false};
  // ioThread only.
  int64_t lowMemorySince = std::numeric_limits<int64_t>::max();
  struct MonitorState {
    uint32_t heapLimit = 0;         // bytes; 0 until the first tick
    std::time_t lastWallSecond = 0;  // 0 until the first tick
    bool stopped = false;           // set when the timer is cancelled
  };
  // ioThread only (the main thread once ioThread has run out of work).
  MonitorState monitor;
};

#endif  // VZ_CORE_VUZOZOR_H_

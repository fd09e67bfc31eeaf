// The core object: one per process, owner of every piece of core state.
//
// The entry point builds it on the main thread's stack, calls Init once and
// then Start, which runs the whole life of the server and returns after the
// plugins are unloaded. Operations are defined in the folder of their
// subsystem (core/, log/, ipc/, plugins/, events/, settings/).
#ifndef VZ_CORE_VUZOZOR_H_
#define VZ_CORE_VUZOZOR_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "events/admission_gate.h"
#include "base/call_watch.h"
#include "events/event_queue.h"
#include "events/freed_blocks.h"
#include "events/ownership_registry.h"
#include "events/stream_registry.h"
#include "ipc/supervisor_channel.h"
#include "log/module_names.h"
#include <vuzozor/plugin_api.h>
#include "abi/plugin_list.h"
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
  // The log sink: syslog for level 100, the console when stdout is a tty.
  // Any thread.
  virtual void WriteLog(uint32_t module, int32_t level, const char* text);

  // Privileges and the pipe; once, before Start. False after a logged failure.
  bool Init(int pipeFd);
  // The run cycle; returns when the core has stopped and plugins are unloaded.
  void Start();
  // Any thread, any number of times.
  void RequestStop();

  // The handler behind the plugin-event entry. Any thread. -1, after a
  // logged refusal, for a null block; -1 with `result` -1 when the call ran
  // out of memory, with nothing of it left half done. 0 otherwise.
  int32_t PluginEvent(_EventParmsIn* in, _EventParmsOut* out);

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

  void ReportLeaks();

  // events/
  void RunOperation(const _EventParmsIn& in, _EventParmsOut& out);
  void ReleaseOperation(const _EventParmsIn& in, _EventParmsOut& out);
  void SendOperation(const _EventParmsIn& in, _EventParmsOut& out);
  void CancelOperation(const _EventParmsIn& in, _EventParmsOut& out);
  void DirectRequest(const _EventParmsIn& in, _EventParmsOut& out);
  void PostEvent(const _EventParmsIn& in, _EventParmsOut& out);
  void DispatchEvents();
  void DeliverEvent(const _EventParmsIn& record);
  int32_t WatchedCall(const PLUGININFO& plugin, const char* entry,
                      PluginEntryPoint call, void* in, void* out);
  void WakeDispatcher() { eventQueueCondition.notify_one(); }
  // Frees a block that nobody holds any more, emptying its reader slot. In
  // checking mode the freed-block memory takes it instead; false then, with
  // nothing done, when it took the block before: a second release.
  bool DisposeBlock(void* block);
  void ReportSecondRelease(uint32_t source, const void* block);

  // Members in construction order: later ones use earlier ones.

  // Guarded by its own lock.
  ModuleNames moduleNames;
  // Loads, opens, closes and unloads the plugins (main thread) and forwards
  // supervisor packets to them (ioThread).
  PluginHost host;
  // The host's list: changed on the main thread only; other threads read it
  // through the list's own reader lock (see PluginList).
  const PluginList& plugins = host.plugins();

  // Runs on ioThread; post() and stop() are safe from any thread.
  boost::asio::io_context ioService;
  // Armed first by the main thread in Start, then ioThread only (the main
  // thread again once ioThread has run out of work: CancelMonitorTimer).
  boost::asio::steady_timer monitorTimer;
  // Taken over by Init; see its header for the threads of each member.
  SupervisorChannel channel;

  // eventQueueLock guards eventQueue and the stop request's write.
  std::mutex eventQueueLock;
  std::condition_variable eventQueueCondition;
  EventQueue eventQueue;

  // Each has its own lock.
  OwnershipRegistry ownership;
  AdmissionGate admissionGate;
  StreamRegistry streams;

  // Read-only after construction.
  // Checking mode (VUZOZOR_CHECK_BLOCKS=1 at start-up): blocks freed on a
  // plugin's behalf go to freedBlocks, which has its own lock.
  const bool checkBlocks;
  FreedBlocks freedBlocks;
  // Written by the main thread before any other thread exists; read-only
  // afterwards.
  std::string productFamily = "Trellane";
  std::string coreVersion;
  // Read-only.
  const bool colourConsole = true;
  // Written under eventQueueLock, read anywhere without it.
  std::atomic<bool> stopRequested{false};
  // Written by ReadSettings before any thread exists; read-only afterwards.
  bool throttlingEnabled = true;
  // Written by ReadSettings before any thread exists; read-only afterwards.
  // Set when core.xml did not load and could not be moved aside, so that
  // WriteCoreSettings does not write over it.
  bool keepCoreFile = false;
  // Written on ioThread, read anywhere.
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
  // The dispatch loop's plugin call in progress: written by the main thread,
  // read by the monitor on ioThread; lock-free.
  CallWatch dispatchWatch;
};

// The one core object, set at the end of its construction and never cleared.
extern vuzozor* coreInstance;

// The plugin-event entry handed to every plugin and used by every log call.
extern "C" int32_t CorePluginEventEntry(_EventParmsIn* in, _EventParmsOut* out);

#endif  // VZ_CORE_VUZOZOR_H_

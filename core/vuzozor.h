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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "events/admission_gate.h"
#include "base/call_watch.h"
#include "events/event_queue.h"
#include "events/freed_blocks.h"
#include "events/ownership_registry.h"
#include "events/stream_registry.h"
#include "ipc/packet.h"
#include "ipc/seq_packet_writer.h"
#include "log/module_names.h"
#include <vuzozor/plugin_api.h>
#include "abi/plugin_list.h"
#include "monitor/monitor.h"
#include "settings/settings.h"

class TiXmlDocument;

class vuzozor {
 public:
  explicit vuzozor(std::string exePath);
  vuzozor(const vuzozor&) = delete;
  vuzozor& operator=(const vuzozor&) = delete;

  virtual ~vuzozor();
  // Steady-clock reading in nanoseconds.
  virtual int64_t Now();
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
  void WaitForSupervisorIdentity();

  // plugins/
  bool LoadPlugins();
  bool OpenPlugins();
  bool ClosePlugins();
  bool UnloadPlugins();
  void WritePluginReport();
  void ProvideWorkerThread(PLUGININFO& plugin);
  void StartAsyncReader(PLUGININFO& plugin);
  void ReportLeaks();

  // ipc/
  void StartReceive();
  void OnReceive(const boost::system::error_code& error, std::size_t bytes);
  void QueueSend(void* block, uint32_t length);
  void WriteNext();
  void WriteRest(uint32_t sent);
  void FinishFront(const boost::system::error_code& error);
  void HandlePacket(const uint8_t* packet);
  void ForwardPacket(const uint8_t* packet, uint32_t length,
                     uint32_t pluginNumber);
  void OnPipeLost();
  void FreeOutgoingPackets();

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

  // Appended and re-sorted on the main thread only; other threads read it
  // through the list's own reader lock (see PluginList).
  PluginList plugins;
  // Guarded by its own lock.
  ModuleNames moduleNames;
  // Main thread only.
  std::map<std::string, std::string> failedPlugins;

  // Runs on ioThread; post() and stop() are safe from any thread.
  boost::asio::io_context ioService;
  // Keeps ioThread in the service until Start stops it, so that work posted
  // to it (the monitor's cancel) always runs.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      ioWork{ioService.get_executor()};
  // Opened by Init on the main thread; then ioThread only until Start has
  // joined it. ipcOpen mirrors is_open() for the send test on other threads.
  boost::asio::generic::seq_packet_protocol::socket ipcSocket;
  std::atomic<bool> ipcOpen{false};
  // The write side: ioThread only; the main thread frees what is left of the
  // queue after the join.
  std::deque<OutgoingPacket> outgoingPackets;
  SeqPacketWriter ipcWriter{ipcSocket};
  // Set on ioThread when a write has failed, never cleared; read by the send
  // operation on any thread, which then refuses. No ordering rides on it.
  std::atomic<bool> ipcWriteFailed{false};
  // ioThread only.
  ReceiveBuffer receiveBuffer;
  boost::asio::socket_base::message_flags receiveFlags = 0;

  // eventQueueLock guards eventQueue, the stop request's write, and the
  // supervisor identity below.
  std::mutex eventQueueLock;
  std::condition_variable eventQueueCondition;
  EventQueue eventQueue;

  // Each has its own lock.
  OwnershipRegistry ownership;
  AdmissionGate admissionGate;
  StreamRegistry streams;

  // Read-only after construction.
  const std::string exePath;
  // Checking mode (VUZOZOR_CHECK_BLOCKS=1 at start-up): blocks freed on a
  // plugin's behalf go to freedBlocks, which has its own lock.
  const bool checkBlocks;
  FreedBlocks freedBlocks;
  // Read on the main thread before any other thread exists; read-only
  // afterwards.
  Settings settings;
  // Guarded by eventQueueLock.
  std::string supervisorFileName;
  std::string supervisorVersion;
  bool identityReceived = false;
  // Read-only.
  const bool colourConsole = true;
  // Written under eventQueueLock, read anywhere without it.
  std::atomic<bool> stopRequested{false};
  // Written on ioThread before its RequestStop; read by the main thread after
  // the dispatch loop has returned. Atomic: the pipe may also be lost after a
  // stop that came another way, while the main thread is reading it.
  std::atomic<bool> linkLost{false};
  // The monitor's latest heap reading: written on ioThread, read anywhere.
  std::atomic<bool> throttlingActive{false};
  // The dispatch loop's plugin call in progress: written by the main thread,
  // read by the monitor on ioThread; lock-free.
  CallWatch dispatchWatch;
  // Started and cancelled by the main thread; ticks on ioThread.
  Monitor monitor;
};

// The one core object, set at the end of its construction and never cleared.
extern vuzozor* coreInstance;

// The plugin-event entry handed to every plugin and used by every log call.
extern "C" int32_t CorePluginEventEntry(_EventParmsIn* in, _EventParmsOut* out);

#endif  // VZ_CORE_VUZOZOR_H_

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

#include "base/mutex.h"
#include "events/event_bus.h"
#include "ipc/packet.h"
#include "ipc/seq_packet_writer.h"
#include "log/log_sink.h"
#include <vuzozor/plugin_api.h>
#include "abi/plugin_list.h"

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
  void WaitForSupervisorIdentity();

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

  // plugins/
  bool LoadPlugins();
  bool OpenPlugins();
  bool ClosePlugins();
  bool UnloadPlugins();
  void WritePluginReport();
  void ProvideWorkerThread(PLUGININFO& plugin);
  void StartAsyncReader(PLUGININFO& plugin);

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
  // Any thread: the bus's way to the supervisor. Takes the block; false when
  // the pipe is closed or a write has failed.
  bool SendToSupervisor(void* block, uint32_t length);

  // Members in construction order: later ones use earlier ones.

  // Appended and re-sorted on the main thread only; other threads read it
  // through the list's own reader lock (see PluginList).
  PluginList plugins;
  // Thread-safe on its own; moduleNames is its table of names.
  LogSink logSink;
  ModuleNames& moduleNames = logSink.moduleNames();
  // Main thread only.
  std::map<std::string, std::string> failedPlugins;

  // Runs on ioThread; post() and stop() are safe from any thread.
  boost::asio::io_context ioService;
  // Armed first by the main thread in Start, then ioThread only (the main
  // thread again once ioThread has run out of work: CancelMonitorTimer).
  boost::asio::steady_timer monitorTimer;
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

  // The queue, the dispatch loop and the stop request; thread-safe.
  EventBus bus;

  // identityLock guards the supervisor identity below; RequestStop signals
  // identityCondition too, which ends the start-up wait.
  Mutex identityLock;
  CondVar identityCondition{&identityLock};

  // Read-only after construction.
  const std::string exePath;
  // Written by the main thread before any other thread exists; read-only
  // afterwards.
  std::string productFamily = "Trellane";
  std::string coreVersion;
  // Written on ioThread when the supervisor names itself; read by the main
  // thread.
  std::string supervisorFileName GUARDED_BY(identityLock);
  std::string supervisorVersion GUARDED_BY(identityLock);
  bool identityReceived GUARDED_BY(identityLock) = false;
  // Written on ioThread before its RequestStop; read by the main thread after
  // the dispatch loop has returned. Atomic: the pipe may also be lost after a
  // stop that came another way, while the main thread is reading it.
  std::atomic<bool> linkLost{false};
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

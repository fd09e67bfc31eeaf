// The core's record of one loaded plugin. Never shown to plugins.
#ifndef VZ_ABI_PLUGIN_INFO_H_
#define VZ_ABI_PLUGIN_INFO_H_

#include <vuzozor/plugin_api.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "abi/plugin_counters.h"

// Keeps carrier threads out of a plugin's Read once its Close has begun, and
// bounds how many threads carry requests to it at once. Shared by the record
// and every carrier running in the plugin. Thread-safe.
class CarrierGate {
 public:
  // Carrier threads of one plugin alive at once (in its Read, or past it
  // and not yet joined): a reader slower than its requesters gets
  // refusals, not a thread per request.
  static constexpr int kMaxThreads = 64;

  enum class Entry { kEntered, kClosing, kFull };
  // kEntered: start the carrier, Leave when its Read has returned, and
  // ThreadEnded once its thread is joined (both at once for a carrier that
  // never started). kClosing: the plugin is closing; kFull: kMaxThreads
  // carriers are alive.
  Entry Enter();
  void Leave();
  void ThreadEnded();
  // Refuses new carriers, then waits for those inside Read to leave.
  void CloseAndDrain();
  // The same, waiting at most `timeout`: true when no carrier is inside.
  bool CloseAndDrainFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  int inside_ = 0;        // guarded by mutex_
  int threads_ = 0;       // guarded by mutex_
  bool closing_ = false;  // guarded by mutex_
};

// Tells shut-down that the plugin call of a worker or reader thread has
// returned. Shared by the record and the thread. Thread-safe.
class PluginCallEnd {
 public:
  // The thread, once the call has returned.
  void Signal() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      returned_ = true;
    }
    ended_.notify_all();
  }
  // True once the call has returned, waiting at most `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, timeout, [this] { return returned_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool returned_ = false;  // guarded by mutex_
};

// Movable, never copied; destroyed only when both threads have been joined.
struct PLUGININFO {
  void* handle = nullptr;
  PluginEntryPoint Load = nullptr;
  PluginEntryPoint Unload = nullptr;
  PluginEntryPoint Open = nullptr;
  PluginEntryPoint Close = nullptr;
  PluginEntryPoint Read = nullptr;
  PluginEntryPoint Write = nullptr;
  PluginEntryPoint Seek = nullptr;
  PluginEntryPoint IOCTL = nullptr;
  std::thread workerThread;
  std::thread readerThread;
  // Set with the thread of the same name, signalled when its call returns.
  std::shared_ptr<PluginCallEnd> workerEnd;
  std::shared_ptr<PluginCallEnd> readerEnd;
  _LoadParmsOut info{};
  std::string fileName;
  // The file name without its ".so", as console lines show it.
  std::string shortName;
  int32_t openCode = 0;
  int64_t loadTimeMs = 0;
  int64_t openTimeMs = 0;
  std::shared_ptr<CarrierGate> carriers = std::make_shared<CarrierGate>();
  // Set by the plugin list when the plugin joins it; owned by the list.
  PluginCounters* counters = nullptr;

  uint32_t pluginId() const { return info.pluginId; }
  uint32_t closeKey() const { return info.subscriptionMasks[5]; }
};

#endif  // VZ_ABI_PLUGIN_INFO_H_

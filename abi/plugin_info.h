// The core's record of one loaded plugin. Never shown to plugins.
#ifndef VZ_ABI_PLUGIN_INFO_H_
#define VZ_ABI_PLUGIN_INFO_H_

#include <vuzozor/plugin_api.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "abi/carrier_gate.h"
#include "abi/plugin_counters.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Tells shut-down that the plugin call of a worker or reader thread has
// returned. Shared by the record and the thread. Thread-safe.
class PluginCallEnd {
 public:
  // The thread, once the call has returned.
  void Signal() EXCLUDES(mutex_) {
    {
      MutexLock lock(&mutex_);
      returned_ = true;
    }
    ended_.SignalAll();
  }
  // True once the call has returned, waiting at most `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&mutex_);
    while (!returned_) {
      if (!ended_.WaitUntil(&mutex_, deadline) &&
          std::chrono::steady_clock::now() >= deadline) {
        return returned_;
      }
    }
    return true;
  }

 private:
  Mutex mutex_;
  CondVar ended_{&mutex_};
  bool returned_ GUARDED_BY(mutex_) = false;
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

}  // namespace vz

#endif  // VZ_ABI_PLUGIN_INFO_H_

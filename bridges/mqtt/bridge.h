// The bridge: chosen events of the bus out to an MQTT broker, commands from
// it in. Write (the core's main thread) only filters and copies into the
// outbox; the worker thread the core gives the plugin does all the network
// work through a BrokerSession.
#ifndef VZ_BRIDGES_MQTT_BRIDGE_H_
#define VZ_BRIDGES_MQTT_BRIDGE_H_

#include <vuzozor/locking.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bus_event.h"
#include "config.h"
#include "module_names.h"
#include "outbox.h"
#include "reply_book.h"

namespace vzmqtt {

class Bridge {
 public:
  explicit Bridge(CoreLink& core) : core_(core) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Main thread. Reads the configuration; false (and one line) when it is
  // bad: the bridge then stays idle until Close.
  bool Open(const std::string& configPath, const std::string& hostName)
      VZ_EXCLUDES(mutex_);
  // Main thread: makes RunWorker flush and return.
  void Close() VZ_EXCLUDES(mutex_);
  // Main thread: one event of the bus; never waits on the network.
  void Write(const BusEvent& event);
  // Main thread: a configuration document (the report gives the names).
  void Document(std::string_view text) { names_.Learn(text); }
  // The worker thread: waits for Open, serves the broker until Close.
  void RunWorker() VZ_EXCLUDES(mutex_);

 private:
  enum class Phase { kLoaded, kRunning, kIdle, kClosed };

  // The index of the first Event setting that chooses `event`,
  // OutgoingEvent::kLogLine for a chosen log line, -3 for none.
  int32_t Chosen(const BusEvent& event) const;
  void Copy(const BusEvent& event, uint64_t seq, int32_t chosenBy);

  CoreLink& core_;

  // Set at Open before the worker is let go (under mutex_), read-only after.
  BridgeConfig config_;
  std::unique_ptr<Outbox> outbox_;
  std::string started_;  // ISO 8601, UTC

  // Main thread only.
  bool active_ = false;
  uint64_t seq_ = 0;

  ModuleNames names_;  // has its own lock
  ReplyBook replies_;  // has its own lock

  std::atomic<bool> closing_{false};
  vuzozor::Mutex mutex_;
  std::condition_variable phaseChanged_;
  Phase phase_ VZ_GUARDED_BY(mutex_) = Phase::kLoaded;
};

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_BRIDGE_H_

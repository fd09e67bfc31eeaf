// The bridge's side of the broker, on its worker thread alone: connects with
// backoff, publishes what the outbox holds without letting libmosquitto's
// own queue grow, takes commands in, and flushes within a bounded time when
// the bridge closes.
#ifndef VZ_BRIDGES_MQTT_BROKER_SESSION_H_
#define VZ_BRIDGES_MQTT_BROKER_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bus_event.h"
#include "command_router.h"
#include "config.h"
#include "module_names.h"
#include "outbox.h"
#include "reply_book.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace vzmqtt {

class BrokerSession {
 public:
  using Clock = std::chrono::steady_clock;

  // All three outlive the session; `closing` turns true once, at Close,
  // and the caller wakes the outbox then.
  BrokerSession(const BridgeConfig& config, CoreLink& core, Outbox& outbox,
                ModuleNames& names, ReplyBook& replies,
                const std::atomic<bool>& closing);
  ~BrokerSession();
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  // Runs until `closing` and the outbox is flushed or the flush time is up.
  void Run();

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count,
                          const int* granted);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                        const mqtt5__property* properties);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  bool Setup();
  void StartConnect(Clock::time_point now);
  void ConnectFailed(const std::string& why, Clock::time_point now);
  void Lost(const std::string& why);
  // Hands waiting events to libmosquitto; how many it took from the outbox.
  std::size_t PublishWaiting();
  void Command(const mosquitto_message& message,
               const mqtt5__property* properties);
  // Publishes `payload` on `topic`, with the MQTT 5 correlation data when
  // `correlation` is not null (and the session speaks MQTT 5); the
  // library's result. Counted in inflight_ like the outbox's messages.
  int PublishWithCorrelation(const std::string& topic, std::string_view payload,
                             int qos, bool retain,
                             const std::string* correlation);
  // The topic, body and retain flag of an outbox entry; false when it has
  // none to publish (a statistics document that does not read).
  bool Format(OutgoingEvent& event, std::string* topic, std::string* body,
              bool* retain);
  // The discovery messages, retained, at each connection.
  void PublishDiscovery();
  // What the callbacks of one turn of the loop left to publish.
  void PublishAfterCallbacks();
  void MaybeReport(Clock::time_point now, bool force);
  void Finish();
  std::string Where() const;
  std::string ErrorText(int rc) const;

  const BridgeConfig& config_;
  CoreLink& core_;
  Outbox& outbox_;
  ModuleNames& names_;
  ReplyBook& replies_;
  const std::atomic<bool>& closing_;
  CommandRouter commands_;  // worker thread only

  // Worker thread only, like every call into libmosquitto.
  mosquitto* mosq_ = nullptr;
  bool connecting_ = false;
  bool connected_ = false;
  bool everConnected_ = false;
  bool failing_ = false;  // an outage was logged and has not ended
  unsigned attempts_ = 0;
  int backoffMs_ = 0;
  Clock::time_point nextConnect_;
  Clock::time_point nextReport_;
  Clock::time_point namesBy_;  // publishing waits this long for the report
  bool namesKnown_ = false;
  bool napped_ = false;  // the outbox was found empty once since the last batch
  bool backlog_ = false;       // the last batch left entries in the outbox
  bool discoveryDue_ = false;  // connected since the last turn
  std::vector<CommandResult> results_;  // of this turn, kResultsPerTurn at most
  uint64_t resultsUnanswered_ = 0;      // beyond it, in this turn
  unsigned inflight_ = 0;  // handed to libmosquitto, not yet sent or acked
  uint64_t published_ = 0;
  std::string lastLibraryError_;
  std::string lastFailure_;  // the reason the last logged failure gave
};

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_BROKER_SESSION_H_

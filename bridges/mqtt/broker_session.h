// The bridge's side of the broker, on its worker thread alone: connects with
// backoff, keeps the retained status topic (online while connected, offline
// by the last will or at the close), publishes what the outbox holds without
// letting libmosquitto's own queue grow, takes commands in, and flushes
// within a bounded time when the bridge closes.
#ifndef VZ_BRIDGES_MQTT_BROKER_SESSION_H_
#define VZ_BRIDGES_MQTT_BROKER_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus_event.h"
#include "command_router.h"
#include "config.h"
#include "connection_reason.h"
#include "module_names.h"
#include "outbox.h"
#include "reply_book.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace vzmqtt {

// How one message goes out. The properties travel only when the session
// speaks MQTT 5 (Broker Protocol="5"); over 3.1.1 they are left out.
struct PublishOptions {
  int qos = 0;
  bool retain = false;
  uint32_t expirySeconds = 0;  // 0: the message does not expire
  std::string contentType;     // empty: none
  std::vector<std::pair<std::string, std::string>> userProperties;
  // The correlation data of the command a result answers; null: none.
  const std::string* correlation = nullptr;
};

// What the status topic says of this server besides its state.
struct ServerFacts {
  std::string version;  // the bridge's build; the core's from the report
  std::string started;  // ISO 8601, UTC: when the bridge opened
};

class BrokerSession {
 public:
  using Clock = std::chrono::steady_clock;

  // All three outlive the session; `closing` turns true once, at Close,
  // and the caller wakes the outbox then.
  BrokerSession(const BridgeConfig& config, CoreLink& core, Outbox& outbox,
                ModuleNames& names, ReplyBook& replies,
                const std::atomic<bool>& closing, ServerFacts facts);
  ~BrokerSession();
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  // Runs until `closing` and the outbox is flushed or the flush time is up.
  void Run();

  // Hands one message to libmosquitto, from a callback of the session or
  // from Run's thread; libmosquitto's result (MOSQ_ERR_SUCCESS: taken, and
  // `mid` set when given). It does not count the message in flight.
  int Publish(const std::string& topic, std::string_view payload,
              const PublishOptions& options, int* mid = nullptr);

  // "<prefix>/<host>/status".
  std::string StatusTopic() const;

 private:
  static void OnConnect(mosquitto*, void* self, int rc, int flags,
                        const mqtt5__property* props);
  static void OnDisconnect(mosquitto*, void* self, int rc,
                           const mqtt5__property* props);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count,
                          const int* granted);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                        const mqtt5__property* properties);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  bool Setup();
  void StartConnect(Clock::time_point now);
  void ConnectFailed(const std::string& why, Clock::time_point now);
  // A connection that was up has ended; `byBrokerClose` when the broker (or
  // the network) closed it without a word.
  void Lost(const std::string& why, bool byBrokerClose);
  // A connect under way whose socket failed before any answer came.
  void SocketFailed(int sock);
  void PublishOnline();
  void PublishOffline();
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
  ConnectionFacts Facts() const;
  // What the system or libmosquitto's log said of error `rc`.
  std::string Detail(int rc) const;

  const BridgeConfig& config_;
  CoreLink& core_;
  Outbox& outbox_;
  ModuleNames& names_;
  ReplyBook& replies_;
  const std::atomic<bool>& closing_;
  const ServerFacts facts_;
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
  Clock::time_point lastFailureLine_;
  // Losses: those right after a connect are not logged one by one.
  Clock::time_point connectedAt_;
  Clock::time_point lastLossLine_;
  bool lossLogged_ = false;
  unsigned unloggedLosses_ = 0;
  unsigned quickCloses_ = 0;  // closed by the broker right after a connect
  bool takeoverSaid_ = false;
  bool lastLossQuickClose_ = false;
  int lastBackoffMs_ = 0;
  bool onlineSent_ = false;
  int statusMid_ = -1;  // the status message not yet sent or acknowledged
  std::string boot_;    // the kernel's boot identifier
};

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_BROKER_SESSION_H_

#include "broker_session.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "discovery.h"
#include "stats_json.h"

namespace vzmqtt {

namespace {

// Messages handed to libmosquitto and not yet written (QoS 0) or
// acknowledged (QoS 1): beyond it the bridge's own, bounded queue waits.
constexpr unsigned kWindow = 100;
constexpr int kIdlePollMs = 1000;
// The report that names the plugins follows the open step; what was posted
// before it waits for it, this long at most, so that its topics carry names.
constexpr std::chrono::seconds kNamesWait(5);
// Results of commands taken in one turn of the loop, published after it:
// libmosquitto's callbacks hold its locks, so nothing is published from
// inside one. More in one turn are logged, counted and not answered.
constexpr std::size_t kResultsPerTurn = 256;

int MsUntil(BrokerSession::Clock::time_point then,
            BrokerSession::Clock::time_point now) {
  if (then <= now) return 0;
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(then - now).count());
}

}  // namespace

BrokerSession::BrokerSession(const BridgeConfig& config, CoreLink& core,
                             Outbox& outbox, ModuleNames& names,
                             ReplyBook& replies,
                             const std::atomic<bool>& closing)
    : config_(config),
      core_(core),
      outbox_(outbox),
      names_(names),
      replies_(replies),
      closing_(closing),
      commands_(config, core) {
  commands_.SetReplyBook(&replies_);
}

BrokerSession::~BrokerSession() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string BrokerSession::Where() const {
  return config_.brokerHost + ":" + std::to_string(config_.port);
}

std::string BrokerSession::ErrorText(int rc) const {
  std::string text =
      rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  if (!lastLibraryError_.empty()) text += " (" + lastLibraryError_ + ")";
  return text;
}

bool BrokerSession::Setup() {
  mosq_ = mosquitto_new(config_.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    core_.Log(50, std::string("mqtt-bridge: cannot make a client: ") +
                      std::strerror(errno) + "; the bridge stays idle");
    return false;
  }
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_message_v5_callback_set(mosq_, OnMessage);
  if (config_.mqtt5) {
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  }
  mosquitto_log_callback_set(mosq_, OnLog);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  mosquitto_max_inflight_messages_set(mosq_, kWindow);
  int rc = MOSQ_ERR_SUCCESS;
  if (!config_.user.empty()) {
    rc = mosquitto_username_pw_set(
        mosq_, config_.user.c_str(),
        config_.hasPassword ? config_.password.c_str() : nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS && config_.tls()) {
    rc = mosquitto_tls_set(
        mosq_, config_.caFile.c_str(), nullptr,
        config_.certFile.empty() ? nullptr : config_.certFile.c_str(),
        config_.keyFile.empty() ? nullptr : config_.keyFile.c_str(), nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    core_.Log(50, "mqtt-bridge: " + std::string(kConfigFile) +
                      ": the login or TLS settings were refused: " +
                      ErrorText(rc) + "; the bridge stays idle");
    return false;
  }
  return true;
}

void BrokerSession::Run() {
  const bool ready = Setup();
  const auto interval = std::chrono::milliseconds(config_.reportIntervalMs);
  Clock::time_point now = Clock::now();
  nextConnect_ = now;
  nextReport_ = now + interval;
  namesBy_ = now + kNamesWait;
  Clock::time_point flushBy{};
  bool flushing = false;
  for (;;) {
    now = Clock::now();
    if (closing_.load(std::memory_order_acquire) && !flushing) {
      flushing = true;
      flushBy = now + std::chrono::milliseconds(config_.flushTimeoutMs);
    }
    if (ready && !connecting_ && !connected_ && now >= nextConnect_) {
      StartConnect(now);
    }
    if (!namesKnown_)
      namesKnown_ = names_.known() || now >= namesBy_ || flushing;
    if (connected_ && namesKnown_ && PublishWaiting() > 0) napped_ = false;
    const bool drained =
        !ready || (outbox_.size() == 0 && inflight_ == 0 &&
                   !(connected_ && mosquitto_want_write(mosq_)));
    if (flushing && (drained || now >= flushBy)) break;
    if (now >= nextReport_) {
      MaybeReport(now, false);
      nextReport_ = now + interval;
    }

    int timeout = std::min(kIdlePollMs, MsUntil(nextReport_, now));
    if (ready && !connected_ && !connecting_) {
      timeout = std::min(timeout, MsUntil(nextConnect_, now));
    }
    if (flushing) timeout = std::min(timeout, MsUntil(flushBy, now));
    // Only an idle, connected session needs waking for new entries: one that
    // cannot send leaves them waiting in the outbox.
    if (!namesKnown_) timeout = std::min(timeout, 50);
    const bool canSend = namesKnown_ && connected_ && inflight_ < kWindow &&
                         !mosquitto_want_write(mosq_);
    if (canSend && backlog_) {
      // More waits than one batch took: straight on, no nap and no wake-up.
      timeout = 0;
    } else if (canSend && !napped_) {
      // A flow of events finds the next ones waiting after a short nap, and
      // Write then has no wake-up to send: one system call less per event.
      napped_ = true;
      timeout = std::min(timeout, 1);
    } else if (canSend && !outbox_.ArmWake()) {
      timeout = 0;
    }
    const int sock = mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
    pollfd fds[2] = {{outbox_.wakeFd(), POLLIN, 0}, {sock, POLLIN, 0}};
    if (sock >= 0 && mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
    const int ready_fds = poll(fds, sock >= 0 ? 2 : 1, timeout);
    if (ready_fds > 0 && (fds[0].revents & POLLIN) != 0) outbox_.Drain();
    if (sock >= 0) {
      // mosquitto_loop does the reads, writes, TLS handshake steps and
      // keep-alive that the socket is ready for, without waiting.
      const int rc = mosquitto_loop(mosq_, 0, 1);
      if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) < 0 &&
          (connected_ || connecting_)) {
        const std::string why = ErrorText(rc);
        if (connected_) {
          Lost(why);
        } else {
          ConnectFailed(why, Clock::now());
        }
      }
    }
    PublishAfterCallbacks();
  }
  Finish();
}

void BrokerSession::PublishAfterCallbacks() {
  if (discoveryDue_ && connected_) PublishDiscovery();
  discoveryDue_ = false;
  for (const CommandResult& result : results_) {
    const int rc =
        !connected_
            ? MOSQ_ERR_NO_CONN
            : PublishWithCorrelation(
                  result.topic, result.body, config_.commandQos, false,
                  result.hasCorrelation ? &result.correlation : nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      core_.Log(50, "mqtt-bridge: cannot publish the result of a command on " +
                        PrintableTopic(result.topic) + ": " + ErrorText(rc));
    }
  }
  results_.clear();
  if (resultsUnanswered_ > 0) {
    core_.Log(50, "mqtt-bridge: " + std::to_string(resultsUnanswered_) +
                      " commands got no result: more than " +
                      std::to_string(kResultsPerTurn) + " came at once");
    resultsUnanswered_ = 0;
  }
}

void BrokerSession::StartConnect(Clock::time_point now) {
  ++attempts_;
  lastLibraryError_.clear();
  connecting_ = true;
  const int rc =
      mosquitto_connect_async(mosq_, config_.brokerHost.c_str(), config_.port,
                              config_.keepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) ConnectFailed(ErrorText(rc), now);
}

void BrokerSession::ConnectFailed(const std::string& why,
                                  Clock::time_point now) {
  connecting_ = false;
  connected_ = false;
  backoffMs_ = backoffMs_ == 0
                   ? config_.reconnectMinMs
                   : std::min(config_.reconnectMaxMs, backoffMs_ * 2);
  nextConnect_ = now + std::chrono::milliseconds(backoffMs_);
  if (failing_ && why == lastFailure_) return;  // one line per outage
  failing_ = true;
  lastFailure_ = why;
  core_.Log(50, "mqtt-bridge: cannot connect to the broker at " + Where() +
                    ": " + why + "; retrying, for up to every " +
                    std::to_string(config_.reconnectMaxMs / 1000) + " s");
}

void BrokerSession::Lost(const std::string& why) {
  connected_ = false;
  connecting_ = false;
  if (config_.qos == 0 && inflight_ > 0) {
    // libmosquitto drops QoS 0 messages it had not written yet.
    outbox_.CountDropped(inflight_);
    inflight_ = 0;
  }
  backoffMs_ = config_.reconnectMinMs;
  nextConnect_ = Clock::now() + std::chrono::milliseconds(backoffMs_);
  failing_ = true;
  lastFailure_.clear();
  attempts_ = 0;
  core_.Log(50, "mqtt-bridge: lost the connection to the broker at " + Where() +
                    ": " + why + "; reconnecting");
}

void BrokerSession::OnConnect(mosquitto*, void* self, int rc) {
  auto& s = *static_cast<BrokerSession*>(self);
  if (rc != 0) {
    std::string why = std::string("the broker refused the connection: ") +
                      mosquitto_connack_string(rc);
    if (rc == 4 || rc == 5) {
      why +=
          " (Login User and PasswordFile in " + std::string(kConfigFile) + ")";
    }
    s.lastLibraryError_.clear();
    s.ConnectFailed(why, Clock::now());
    return;
  }
  const bool after = s.failing_ || s.everConnected_;
  s.connecting_ = false;
  s.connected_ = true;
  s.everConnected_ = true;
  s.failing_ = false;
  s.backoffMs_ = 0;
  std::string line = "mqtt-bridge: connected to the broker at " + s.Where();
  if (after) line += " after " + std::to_string(s.attempts_) + " attempts";
  s.attempts_ = 0;
  s.core_.Log(25, line);
  s.discoveryDue_ = s.config_.discovery;
  if (s.config_.commands.empty()) return;
  // Every target, so that an unknown one gets its result too; the results,
  // a level below, are not matched.
  const std::string filter = s.config_.commandTopic + "/+";
  const int sub = mosquitto_subscribe(s.mosq_, nullptr, filter.c_str(),
                                      s.config_.commandQos);
  if (sub != MOSQ_ERR_SUCCESS) {
    s.core_.Log(50, "mqtt-bridge: cannot subscribe to the command topics: " +
                        s.ErrorText(sub));
  }
}

void BrokerSession::OnDisconnect(mosquitto*, void* self, int rc) {
  auto& s = *static_cast<BrokerSession*>(self);
  if (s.connected_) {
    s.Lost(rc == 0 ? "closed" : s.ErrorText(rc));
  } else if (s.connecting_) {
    s.ConnectFailed(s.ErrorText(rc), Clock::now());
  }
}

void BrokerSession::OnSubscribe(mosquitto*, void* self, int, int count,
                                const int* granted) {
  auto& s = *static_cast<BrokerSession*>(self);
  for (int i = 0; i < count; ++i) {
    if (granted[i] > 2) {
      s.core_.Log(50, "mqtt-bridge: the broker refused a command subscription");
      return;
    }
  }
  s.core_.Log(0,
              "mqtt-bridge: taking commands under " + s.config_.commandTopic);
}

void BrokerSession::OnPublish(mosquitto*, void* self, int) {
  auto& s = *static_cast<BrokerSession*>(self);
  if (s.inflight_ > 0) --s.inflight_;
  ++s.published_;
}

void BrokerSession::OnMessage(mosquitto*, void* self,
                              const mosquitto_message* message,
                              const mqtt5__property* properties) {
  if (message != nullptr) {
    static_cast<BrokerSession*>(self)->Command(*message, properties);
  }
}

void BrokerSession::OnLog(mosquitto*, void* self, int level, const char* text) {
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && text != nullptr) {
    static_cast<BrokerSession*>(self)->lastLibraryError_ = text;
  }
}

std::size_t BrokerSession::PublishWaiting() {
  std::deque<OutgoingEvent> batch;
  if (connected_ && inflight_ < kWindow && !mosquitto_want_write(mosq_)) {
    outbox_.TakeBatch(kWindow - inflight_, &batch);
  }
  const std::size_t taken = batch.size();
  for (; !batch.empty(); batch.pop_front()) {
    OutgoingEvent& event = batch.front();
    if (!connected_ || mosquitto_want_write(mosq_)) break;
    if (event.chosenBy == OutgoingEvent::kReply) {
      ReplyDestination to;
      if (!replies_.Find(event.stream, Clock::now(), &to)) {
        outbox_.CountDropped(1);
        continue;
      }
      event.source = names_.NameOf(event.sourceId);
      const int rc = PublishWithCorrelation(
          to.topic, ReplyJson(event, to.id), config_.commandQos, false,
          to.hasCorrelation ? &to.correlation : nullptr);
      if (rc != MOSQ_ERR_SUCCESS) outbox_.CountDropped(1);
      continue;
    }
    std::string topic, body;
    bool retain = false;
    if (!Format(event, &topic, &body, &retain)) {
      outbox_.CountDropped(1);
      continue;
    }
    const int rc =
        PublishWithCorrelation(topic, body, config_.qos, retain, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ||
        rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NOMEM) {
      break;
    }
    outbox_.CountDropped(1);  // the broker would never take it: reported
  }
  // What was taken and not handed over goes back, in its order.
  for (; !batch.empty(); batch.pop_back())
    outbox_.PutBack(std::move(batch.back()));
  backlog_ = taken > 0 && outbox_.size() > 0;
  return taken;
}

bool BrokerSession::Format(OutgoingEvent& event, std::string* topic,
                           std::string* body, bool* retain) {
  const std::string base = config_.prefix + "/" + config_.topicHost + "/";
  if (event.chosenBy == OutgoingEvent::kStats) {
    *topic = base + "stats";
    *retain = true;
    return StatisticsJson(event.payload, body);
  }
  event.source = names_.NameOf(event.sourceId);
  const EventSelector* selector =
      event.chosenBy >= 0 &&
              static_cast<std::size_t>(event.chosenBy) < config_.events.size()
          ? &config_.events[static_cast<std::size_t>(event.chosenBy)]
          : nullptr;
  *topic = selector != nullptr && !selector->topic.empty()
               ? base + selector->topic
               : TopicFor(config_.prefix, config_.topicHost, event);
  *retain = selector != nullptr && selector->retain;
  *body = EnvelopeJson(event);
  return true;
}

int BrokerSession::PublishWithCorrelation(const std::string& topic,
                                          std::string_view payload, int qos,
                                          bool retain,
                                          const std::string* correlation) {
  mosquitto_property* properties = nullptr;
  if (correlation != nullptr && config_.mqtt5) {
    const int rc = mosquitto_property_add_binary(
        &properties, MQTT_PROP_CORRELATION_DATA, correlation->data(),
        static_cast<uint16_t>(
            std::min<std::size_t>(correlation->size(), 65535)));
    if (rc != MOSQ_ERR_SUCCESS) return rc;
  }
  // Counted first: a QoS 0 message may be written, and reported, before
  // mosquitto_publish returns.
  ++inflight_;
  const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(),
                                      static_cast<int>(payload.size()),
                                      payload.data(), qos, retain, properties);
  mosquitto_property_free_all(&properties);
  if (rc != MOSQ_ERR_SUCCESS) --inflight_;
  return rc;
}

void BrokerSession::PublishDiscovery() {
  for (const DiscoveryMessage& message : DiscoveryMessages(config_)) {
    const int rc = PublishWithCorrelation(message.topic, message.payload,
                                          config_.qos, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      core_.Log(50, "mqtt-bridge: cannot publish the discovery message " +
                        message.topic + ": " + ErrorText(rc));
      return;
    }
  }
}

void BrokerSession::Command(const mosquitto_message& message,
                            const mqtt5__property* properties) {
  IncomingCommand command;
  command.topic = message.topic != nullptr ? message.topic : std::string_view();
  command.payload = message.payload;
  command.length = static_cast<std::size_t>(std::max(message.payloadlen, 0));
  command.retained = message.retain;
  char* responseTopic = nullptr;
  void* correlation = nullptr;
  uint16_t correlationLength = 0;
  if (properties != nullptr) {
    mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC,
                                   &responseTopic, false);
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA,
                                       &correlation, &correlationLength,
                                       false) != nullptr) {
      command.hasCorrelation = true;
    }
  }
  if (responseTopic != nullptr) command.responseTopic = responseTopic;
  if (correlation != nullptr) {
    command.correlation = std::string_view(
        static_cast<const char*>(correlation), correlationLength);
  }
  const CommandResult result = commands_.Take(command, Clock::now());
  free(responseTopic);
  free(correlation);
  if (result.topic.empty()) return;
  if (results_.size() >= kResultsPerTurn) {
    ++resultsUnanswered_;
    return;
  }
  results_.push_back(result);
}

void BrokerSession::MaybeReport(Clock::time_point now, bool force) {
  const uint64_t dropped = outbox_.TakeUnreported();
  const std::string span =
      force ? "before the close"
            : "in the last " + std::to_string(config_.reportIntervalMs / 1000) +
                  " s";
  if (dropped > 0) {
    core_.Log(50,
              "mqtt-bridge: dropped " + std::to_string(dropped) + " events " +
                  span + " (queue full, too large or not sent); " +
                  std::to_string(outbox_.droppedTotal()) + " since the start");
  }
  commands_.Report(span, now, force);
}

void BrokerSession::Finish() {
  uint64_t unsent = inflight_;
  inflight_ = 0;
  for (OutgoingEvent event; outbox_.TakeFront(&event);) ++unsent;
  if (unsent > 0) {
    outbox_.CountDropped(unsent);
    core_.Log(50, "mqtt-bridge: " + std::to_string(unsent) +
                      " events were not delivered to the broker at " + Where() +
                      " within the " + std::to_string(config_.flushTimeoutMs) +
                      " ms of FlushTimeout");
  }
  MaybeReport(Clock::now(), true);
  if (connected_) {
    connected_ = false;  // the disconnect that follows is no loss
    mosquitto_disconnect(mosq_);
    const Clock::time_point by = Clock::now() + std::chrono::milliseconds(500);
    while (mosquitto_socket(mosq_) >= 0 && Clock::now() < by) {
      if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }
  core_.Log(25, "mqtt-bridge: closed: " + std::to_string(published_) +
                    " events published, " +
                    std::to_string(outbox_.droppedTotal()) + " dropped, " +
                    std::to_string(commands_.taken()) + " commands taken");
}

}  // namespace vzmqtt

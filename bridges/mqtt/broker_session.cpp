#include "broker_session.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "config.h"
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
// A connection that ends sooner than this after it was made does not reset
// the reconnect wait, and its loss is logged once per kLossLineEvery: two
// clients that take one identifier from each other would fill the log.
constexpr std::chrono::seconds kSteadyConnection(10);
constexpr std::chrono::seconds kLossLineEvery(60);
// During an outage a reason other than the one logged is logged this often
// at most; the same reason never again.
constexpr std::chrono::seconds kFailureLineEvery(60);
// How long the close waits for the broker to take the offline status and
// the disconnect.
constexpr std::chrono::milliseconds kDisconnectWait(500);
// With CleanSession="0" over MQTT 5, how long the broker keeps the session
// (and the QoS 1 commands for it) while the bridge is away.
constexpr uint32_t kSessionExpirySeconds = 24 * 3600;
constexpr char kOffline[] = "offline";

std::string ReadBootId() {
  std::string text, error;
  if (!ReadSmallFile("/proc/sys/kernel/random/boot_id", 256, &text, &error))
    return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// A JSON string of text the bridge chose; escapes what JSON requires.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}
// Results of commands taken in one turn of the loop, published after it:
// libmosquitto's callbacks hold its locks, so nothing is published from
// inside one. More in one turn are logged, counted and not answered.
constexpr std::size_t kResultsPerTurn = 256;

// Rounds up: 0.3 ms left gives 1, not 0, so poll does not spin through the last fraction before a
// deadline.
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
                             const std::atomic<bool>& closing,
                             ServerFacts facts)
    : config_(config),
      core_(core),
      outbox_(outbox),
      names_(names),
      replies_(replies),
      closing_(closing),
      facts_(std::move(facts)),
      commands_(config, core) {
  commands_.SetReplyBook(&replies_);
}

BrokerSession::~BrokerSession() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string BrokerSession::Where() const {
  return config_.brokerHost + ":" + std::to_string(config_.port);
}

std::string BrokerSession::StatusTopic() const {
  return config_.prefix + "/" + config_.topicHost + "/status";
}

std::string BrokerSession::Detail(int rc) const {
  if (rc == MOSQ_ERR_ERRNO) return ErrorText(rc);
  return lastLibraryError_;
}

ConnectionFacts BrokerSession::Facts() const {
  return {config_.mqtt5, config_.keepAliveSeconds, config_.clientId};
}

std::string BrokerSession::ErrorText(int rc) const {
  // For MOSQ_ERR_ERRNO the text comes from errno, so this must be called before another call can
  // change it. The last warning or error OnLog saw is added in brackets.
  std::string text =
      rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  if (!lastLibraryError_.empty()) text += " (" + lastLibraryError_ + ")";
  return text;
}

bool BrokerSession::Setup() {
  boot_ = ReadBootId();
  mosq_ = mosquitto_new(config_.clientId.c_str(), config_.cleanSession, this);
  if (mosq_ == nullptr) {
    core_.Log(50, std::string("mqtt-bridge: cannot make a client: ") +
                      std::strerror(errno) + "; the bridge stays idle");
    return false;
  }
  // The v5 callbacks serve 3.1.1 too, and hand over the broker's reason.
  mosquitto_connect_v5_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, OnDisconnect);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_message_v5_callback_set(mosq_, OnMessage);
  if (config_.mqtt5) {
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  }
  mosquitto_log_callback_set(mosq_, OnLog);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  mosquitto_max_inflight_messages_set(mosq_, kWindow);
  int rc = MOSQ_ERR_SUCCESS;
  if (config_.mqtt5) {
    rc = mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                              MQTT_PROTOCOL_V5);
  }
  if (rc == MOSQ_ERR_SUCCESS && config_.mqtt5 && !config_.cleanSession) {
    // libmosquitto 2.0 has no asynchronous connect that takes properties;
    // the CONNECT properties it keeps go with every later connect. Its v5
    // connect keeps them before it checks the keep-alive, so a keep-alive
    // it refuses (1 s) stores them without a blocking connect.
    mosquitto_property* props = nullptr;
    rc = mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                      kSessionExpirySeconds);
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_connect_bind_v5(mosq_, config_.brokerHost.c_str(),
                                     config_.port, 1, nullptr, props);
      rc = rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : rc;
    }
    mosquitto_property_free_all(&props);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    // The broker says this when the bridge goes without a clean close.
    rc = mosquitto_will_set(mosq_, StatusTopic().c_str(),
                            static_cast<int>(std::strlen(kOffline)), kOffline,
                            config_.qos, true);
  }
  if (rc == MOSQ_ERR_SUCCESS && !config_.user.empty()) {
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
                      ": the protocol, status, login or TLS settings were "
                      "refused: " +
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
    if (connected_ && unloggedLosses_ > 0 &&
        now - connectedAt_ >= kSteadyConnection) {
      core_.Log(25, "mqtt-bridge: connected to the broker at " + Where() +
                        ", steady again after " +
                        std::to_string(unloggedLosses_) +
                        " more losses since the last such line");
      unloggedLosses_ = 0;
    }
    if (connected_ && namesKnown_ && !onlineSent_) PublishOnline();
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
    // Between attempts the socket of a failed one may still be open in
    // libmosquitto, and ready for ever: it is left out of the wait.
    const bool live = connecting_ || connected_;
    const int sock = live && mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
    pollfd fds[2] = {{outbox_.wakeFd(), POLLIN, 0}, {sock, POLLIN, 0}};
    if (sock >= 0 && mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
    const int ready_fds = poll(fds, sock >= 0 ? 2 : 1, timeout);
    if (ready_fds > 0 && (fds[0].revents & POLLIN) != 0) outbox_.Drain();
    // libmosquitto takes a TLS handshake on a refused or reset socket for one
    // still under way, and would try it again at once until the keep-alive
    // ran out. What the broker sent before it hung up is read first: a
    // refusal has its reason.
    const bool hungUp =
        connecting_ && sock >= 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0;
    if (sock >= 0) {
      // mosquitto_loop does the reads, writes, TLS handshake steps and
      // keep-alive that the socket is ready for, without waiting.
      const int rc = mosquitto_loop(mosq_, 0, 1);
      if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) < 0 &&
          (connected_ || connecting_)) {
        const std::string why = ErrorText(rc);
        if (connected_) {
          Lost(LossReason(Facts(), rc, Detail(rc)), rc == MOSQ_ERR_CONN_LOST);
        } else {
          ConnectFailed(why, Clock::now());
        }
      }
      if (hungUp && connecting_) SocketFailed(sock);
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
  // Otherwise an error from an earlier attempt would be quoted as the reason for this one.
  lastLibraryError_.clear();
  connecting_ = true;
  // Success means only that the attempt has begun. Its outcome arrives later, through OnConnect,
  // OnDisconnect or the error check in Run.
  const int rc =
      mosquitto_connect_async(mosq_, config_.brokerHost.c_str(), config_.port,
                              config_.keepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) ConnectFailed(ErrorText(rc), now);
}

void BrokerSession::SocketFailed(int sock) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = 0;
  std::string why = error != 0
                        ? std::string(std::strerror(error))
                        : "the connection closed before the broker answered";
  if (!lastLibraryError_.empty()) why += " (" + lastLibraryError_ + ")";
  ConnectFailed(why, Clock::now());
}

void BrokerSession::ConnectFailed(const std::string& why,
                                  Clock::time_point now) {
  connecting_ = false;
  connected_ = false;
  backoffMs_ = backoffMs_ == 0
                   ? config_.reconnectMinMs
                   : std::min(config_.reconnectMaxMs, backoffMs_ * 2);
  nextConnect_ = now + std::chrono::milliseconds(backoffMs_);
  // One line per outage; a new reason again after a while.
  const bool log =
      !failing_ || lastFailure_.empty() ||
      (why != lastFailure_ && now - lastFailureLine_ >= kFailureLineEvery);
  failing_ = true;
  if (!log) return;
  const bool first = lastFailure_.empty();
  lastFailure_ = why;
  lastFailureLine_ = now;
  core_.Log(
      50, std::string("mqtt-bridge: ") +
              (first ? "cannot connect" : "still cannot connect") +
              " to the broker at " + Where() + ": " + why +
              (first ? ""
                     : " (" + std::to_string(attempts_) + " attempts so far)") +
              "; retrying, for up to every " +
              std::to_string(config_.reconnectMaxMs / 1000) + " s");
}

void BrokerSession::Lost(const std::string& why, bool byBrokerClose) {
  const Clock::time_point now = Clock::now();
  const bool quick = now - connectedAt_ < kSteadyConnection;
  connected_ = false;
  connecting_ = false;
  onlineSent_ = false;
  if (config_.qos == 0 && inflight_ > 0) {
    // libmosquitto drops QoS 0 messages it had not written yet.
    outbox_.CountDropped(inflight_);
    inflight_ = 0;
  }
  if (config_.qos == 0) statusMid_ = -1;
  // A connection that keeps ending at once is retried ever more slowly.
  backoffMs_ =
      quick ? std::min(config_.reconnectMaxMs,
                       std::max(config_.reconnectMinMs, lastBackoffMs_ * 2))
            : config_.reconnectMinMs;
  lastBackoffMs_ = backoffMs_;
  nextConnect_ = now + std::chrono::milliseconds(backoffMs_);
  failing_ = true;
  lastFailure_.clear();
  attempts_ = 0;
  lastLossQuickClose_ = quick && byBrokerClose;
  if (!quick) {
    quickCloses_ = 0;
    takeoverSaid_ = false;
  }
  if (quick && lossLogged_ && now - lastLossLine_ < kLossLineEvery) {
    ++unloggedLosses_;
    return;
  }
  const unsigned more = unloggedLosses_;
  unloggedLosses_ = 0;
  lossLogged_ = true;
  lastLossLine_ = now;
  core_.Log(50, "mqtt-bridge: lost the connection to the broker at " + Where() +
                    ": " + why +
                    (more > 0 ? " (and " + std::to_string(more) +
                                    " more losses since the last such line)"
                              : "") +
                    "; reconnecting");
}

void BrokerSession::OnConnect(mosquitto*, void* self, int rc, int,
                              const mosquitto_property*) {
  auto& s = *static_cast<BrokerSession*>(self);
  if (rc != 0) {
    s.lastLibraryError_.clear();
    s.ConnectFailed(RefusalReason(s.Facts(), rc), Clock::now());
    return;
  }
  const Clock::time_point now = Clock::now();
  const bool after = s.failing_ || s.everConnected_;
  // Over 3.1.1 (and from some brokers over MQTT 5 too) a broker that hands
  // the identifier to another client just closes the socket; a connection
  // closed at once, again and again, while every reconnect succeeds at the
  // first attempt, is that.
  if (s.lastLossQuickClose_ && s.attempts_ == 1 && ++s.quickCloses_ >= 2 &&
      !s.takeoverSaid_) {
    s.takeoverSaid_ = true;
    s.core_.Log(50, "mqtt-bridge: " + InferredTakeover(s.Facts()));
  }
  s.connecting_ = false;
  s.connected_ = true;
  s.everConnected_ = true;
  s.failing_ = false;
  s.backoffMs_ = 0;
  s.connectedAt_ = now;
  std::string line = "mqtt-bridge: connected to the broker at " + s.Where();
  if (after) line += " after " + std::to_string(s.attempts_) + " attempts";
  s.attempts_ = 0;
  // While losses go unlogged, so do the reconnects between them; Run says
  // when the connection holds again.
  if (s.unloggedLosses_ == 0) s.core_.Log(25, line);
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

void BrokerSession::OnDisconnect(mosquitto*, void* self, int rc,
                                 const mosquitto_property*) {
  auto& s = *static_cast<BrokerSession*>(self);
  const ConnectionFacts facts = s.Facts();
  std::string why;
  if (IsBrokerReason(rc)) {
    why = BrokerDisconnectReason(facts, rc);
  } else if (rc == 0) {
    why = "the broker ended the connection without a reason";
  } else {
    why = LossReason(facts, rc, s.Detail(rc));
  }
  if (s.connected_) {
    s.Lost(why, rc == MOSQ_ERR_CONN_LOST);
  } else if (s.connecting_) {
    s.ConnectFailed(why, Clock::now());
  }
}

void BrokerSession::OnSubscribe(mosquitto*, void* self, int, int count,
                                const int* granted) {
  auto& s = *static_cast<BrokerSession*>(self);
  for (int i = 0; i < count; ++i) {
    // 0 to 2 are granted QoS levels; a higher value is the broker's refusal. One refused topic is
    // enough for the warning.
    if (granted[i] > 2) {
      s.core_.Log(50, "mqtt-bridge: the broker refused a command subscription");
      return;
    }
  }
  s.core_.Log(0,
              "mqtt-bridge: taking commands under " + s.config_.commandTopic);
}

void BrokerSession::OnPublish(mosquitto*, void* self, int mid) {
  auto& s = *static_cast<BrokerSession*>(self);
  if (mid == s.statusMid_) {
    s.statusMid_ = -1;  // the status is no event: not counted
    return;
  }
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
  PublishOptions options;
  options.qos = config_.qos;
  if (config_.mqtt5) {
    options.contentType = "application/json";
    options.userProperties.resize(2);
  }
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
    options.retain = retain;
    if (config_.mqtt5) {
      char kind[8];
      std::snprintf(kind, sizeof kind, "0x%03x", event.kinds & 0xFFFu);
      options.userProperties[0] = {"source", event.source};
      options.userProperties[1] = {"kind", event.logLine ? "log" : kind};
    }
    // Counted first: a QoS 0 message may be written, and reported, before
    // mosquitto_publish returns.
    ++inflight_;
    const int rc = Publish(topic, body, options);
    if (rc != MOSQ_ERR_SUCCESS) --inflight_;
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

int BrokerSession::Publish(const std::string& topic, std::string_view payload,
                           const PublishOptions& options, int* mid) {
  const bool withProperties =
      config_.mqtt5 &&
      (options.expirySeconds != 0 || !options.contentType.empty() ||
       !options.userProperties.empty() || options.correlation != nullptr);
  if (!withProperties) {
    return mosquitto_publish(mosq_, mid, topic.c_str(),
                             static_cast<int>(payload.size()), payload.data(),
                             options.qos, options.retain);
  }
  mosquitto_property* props = nullptr;
  int rc = MOSQ_ERR_SUCCESS;
  if (options.expirySeconds != 0) {
    rc = mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                      options.expirySeconds);
  }
  if (rc == MOSQ_ERR_SUCCESS && !options.contentType.empty()) {
    rc = mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE,
                                       options.contentType.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && options.correlation != nullptr) {
    rc = mosquitto_property_add_binary(
        &props, MQTT_PROP_CORRELATION_DATA, options.correlation->data(),
        static_cast<uint16_t>(
            std::min<std::size_t>(options.correlation->size(), 65535)));
  }
  for (const auto& [name, value] : options.userProperties) {
    if (rc != MOSQ_ERR_SUCCESS) break;
    rc = mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                            name.c_str(), value.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_publish_v5(mosq_, mid, topic.c_str(),
                              static_cast<int>(payload.size()), payload.data(),
                              options.qos, options.retain, props);
  }
  mosquitto_property_free_all(&props);
  return rc;
}

void BrokerSession::PublishOnline() {
  onlineSent_ = true;
  std::string version = names_.coreVersion();
  if (version.empty()) version = facts_.version;
  const std::string body =
      "{\"state\":\"online\",\"version\":" + JsonString(version) +
      ",\"started\":" + JsonString(facts_.started) +
      ",\"boot\":" + JsonString(boot_) + "}";
  PublishOptions options;
  options.qos = config_.qos;
  options.retain = true;
  if (config_.mqtt5) options.contentType = "application/json";
  const int rc = Publish(StatusTopic(), body, options, &statusMid_);
  if (rc != MOSQ_ERR_SUCCESS) {
    core_.Log(50, "mqtt-bridge: cannot publish online on " + StatusTopic() +
                      ": " + ErrorText(rc));
  }
}

void BrokerSession::PublishOffline() {
  PublishOptions options;
  options.qos = config_.qos;
  options.retain = true;
  const int rc = Publish(StatusTopic(), kOffline, options, &statusMid_);
  if (rc != MOSQ_ERR_SUCCESS) {
    core_.Log(50, "mqtt-bridge: cannot publish offline on " + StatusTopic() +
                      ": " + ErrorText(rc) + "; the broker's will says it");
    return;
  }
  // At QoS 1 the broker has it once it acknowledges it; at QoS 0 once
  // written, which the disconnect that follows waits for too.
  const Clock::time_point by = Clock::now() + kDisconnectWait;
  while (config_.qos > 0 && statusMid_ >= 0 && connected_ &&
         Clock::now() < by) {
    if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
  }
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
  PublishOptions options;
  options.qos = qos;
  options.retain = retain;
  options.correlation = correlation;
  // Counted first: a QoS 0 message may be written, and reported, before
  // mosquitto_publish returns.
  ++inflight_;
  const int rc = Publish(topic, payload, options);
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
    PublishOffline();
    connected_ = false;  // the disconnect that follows is no loss
    // A clean DISCONNECT: the broker drops the will.
    mosquitto_disconnect(mosq_);
    const Clock::time_point by = Clock::now() + kDisconnectWait;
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

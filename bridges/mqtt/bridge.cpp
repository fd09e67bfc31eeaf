/*
 * Turns bus events into outbox entries on the core's main thread and runs the broker session that
 * sends them on the worker thread. Open fills in the configuration and outbox, then publishes a
 * phase under the mutex, which is what releases RunWorker. Write passes each event through reply
 * matching, Chosen and a size limit before Copy queues it. Close raises an atomic flag and wakes
 * the worker, so a running session can flush while an idle worker simply returns.
 */
#include "bridge.h"

#include <mosquitto.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <new>
#include <system_error>

#include "broker_session.h"
#include "client_id.h"

namespace vzmqtt {

namespace {

std::string IsoNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The format yields 20 characters plus the terminator, so 32 bytes suffice.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The working folder as the file system names it, whatever way led there.
std::string CanonicalWorkFolder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::canonical(".", error);
  // The error_code overloads do not throw on a file system error. A successful current_path clears
  // the error left by canonical, so the return below gives an empty string only when both calls
  // fail.
  if (error) folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

}  // namespace

bool Bridge::Open(const std::string& configPath, const std::string& hostName) {
  ConfigResult result = LoadBridgeConfig(configPath, hostName);
  Phase next = Phase::kIdle;
  if (result.ok) {
    config_ = std::move(result.config);
    if (config_.clientId.empty()) {
      config_.clientId = DefaultClientId(config_.prefix, config_.topicHost,
                                         CanonicalWorkFolder());
    }
    started_ = IsoNow();
    outbox_ = std::make_unique<Outbox>(config_.queueLimit, config_.queueBytes);
    // Without a valid descriptor the phase stays kIdle and active_ stays false, although the
    // outbox exists.
    if (outbox_->wakeFd() >= 0) {
      next = Phase::kRunning;
      active_ = true;
    }
  }
  {
    // The worker reads phase_ under this same mutex, so once it sees kRunning it also sees the
    // configuration, start time and outbox written above.
    vuzozor::MutexLock lock(mutex_);
    phase_ = next;
  }
  phaseChanged_.notify_all();
  if (!result.ok) {
    core_.Log(50, "mqtt-bridge: " + result.error + "; the bridge stays idle");
    return false;
  }
  if (!active_) {
    core_.Log(50,
              "mqtt-bridge: no event descriptor for the worker; the bridge "
              "stays idle");
    return false;
  }
  core_.Log(
      0, std::string("mqtt-bridge: ") +
             (result.missing ? "no " + std::string(kConfigFile) + ", defaults: "
                             : "") +
             "broker " + config_.brokerHost + ":" +
             std::to_string(config_.port) + (config_.tls() ? " (TLS)" : "") +
             (config_.mqtt5 ? ", MQTT 5" : "") + ", client " +
             config_.clientId +
             (config_.cleanSession ? "" : " (session kept)") + ", topics " +
             config_.prefix + "/" + config_.topicHost + "/...");
  return true;
}

void Bridge::Close() {
  closing_.store(true, std::memory_order_release);
  {
    vuzozor::MutexLock lock(mutex_);
    // A running phase is left alone: a worker that has not looked yet must still enter the
    // session, which sees closing_ and flushes. Setting kClosed here would make it return with
    // entries still queued.
    if (phase_ != Phase::kRunning) phase_ = Phase::kClosed;
  }
  phaseChanged_.notify_all();
  // Comes after the closing_ store, so the woken worker finds the flag set. The outbox is null
  // when the configuration was bad.
  if (outbox_ != nullptr) outbox_->Wake();
  active_ = false;
}

namespace {

constexpr int32_t kNotChosen = -3;

}  // namespace

int32_t Bridge::Chosen(const BusEvent& event) const {
  if (event.IsLogLine()) {
    // Log lines are decided here alone; the Event selectors never see them.
    return config_.publishLogs && event.level >= config_.minLogLevel
               ? OutgoingEvent::kLogLine
               : kNotChosen;
  }
  // The bridge's own commands come back to it; they came from the broker.
  if (event.source == kBridgeId) return kNotChosen;
  // The first match wins. With selector 0 for kinds 0x004, class 0x100 and selector 1 for kinds
  // 0x004, any class, an event of kind 0x004 gives 0 for class 0x100 and 1 for class 0x200.
  for (std::size_t i = 0; i < config_.events.size(); ++i) {
    const EventSelector& selector = config_.events[i];
    if ((event.kinds & selector.kinds) != 0 &&
        (selector.anyClass || selector.eventClass == event.eventClass)) {
      return static_cast<int32_t>(i);
    }
  }
  return kNotChosen;
}

void Bridge::Write(const BusEvent& event) {
  // Also guards outbox_, which is dereferenced below without a null check.
  if (!active_) return;
  // What a reader posts from its Read on the stream of a command's direct
  // request answers that command, and nothing else.
  if (event.stream != 0 && event.source != kBridgeId &&
      replies_.Answers(event.stream, ReplyBook::Clock::now())) {
    try {
      // Replies carry sequence 0 and leave seq_ untouched, so they cause no gap in the event
      // numbering.
      Copy(event, 0, OutgoingEvent::kReply);
    } catch (const std::bad_alloc&) {
      outbox_->CountDropped(1);
    }
    return;
  }
  const bool stats = config_.publishStats && event.IsStatistics();
  const int32_t chosenBy = Chosen(event);
  if (chosenBy == kNotChosen && !stats) return;
  // Every chosen event takes a number, so a subscriber sees each drop as a
  // gap.
  const uint64_t seq = ++seq_;
  if (event.length > config_.maxPayload) {
    // A statistics event that is also chosen would have become two messages, so it counts as two
    // drops.
    outbox_->CountDropped(stats && chosenBy != kNotChosen ? 2 : 1);
    return;
  }
  try {
    if (chosenBy != kNotChosen) Copy(event, seq, chosenBy);
    if (stats) Copy(event, seq, OutgoingEvent::kStats);
  } catch (const std::bad_alloc&) {
    outbox_->CountDropped(1);  // no memory for the copy: counted all the same
  }
}

void Bridge::Copy(const BusEvent& event, uint64_t seq, int32_t chosenBy) {
  OutgoingEvent out;
  out.sourceId = event.source;
  out.kinds = event.kinds;
  out.eventClass = event.eventClass;
  out.stream = event.stream;
  out.level = event.level;
  out.logLine = event.IsLogLine();
  out.chosenBy = chosenBy;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole milliseconds, rounded down: 5 s and 250999999 ns give 5250.
  out.timeMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  out.seq = seq;
  if (event.data != nullptr && event.length > 0) {
    out.payload.assign(static_cast<const char*>(event.data), event.length);
  }
  outbox_->Push(std::move(out));
}

void Bridge::RunWorker() {
  {
    vuzozor::MutexLock lock(mutex_);
    // The phase is tested again after each wait, so spurious wake-ups and timeouts do no harm.
    while (phase_ == Phase::kLoaded) {
      lock.WaitUntil(phaseChanged_, std::chrono::steady_clock::now() +
                                        std::chrono::seconds(1));
    }
    if (phase_ != Phase::kRunning) {
      // Idle: Close still has to come before the worker may return.
      while (phase_ != Phase::kClosed) {
        lock.WaitUntil(phaseChanged_, std::chrono::steady_clock::now() +
                                          std::chrono::seconds(1));
      }
      return;
    }
  }
  mosquitto_lib_init();
  {
    // The inner scope destroys the session, and with it the mosquitto client, before the library
    // cleanup below.
    BrokerSession session(config_, core_, *outbox_, names_, replies_, closing_,
                          ServerFacts{VZ_MQTT_BRIDGE_VERSION, started_});
    session.Run();
  }
  mosquitto_lib_cleanup();
}

}  // namespace vzmqtt

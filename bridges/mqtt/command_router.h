// Messages on the command topics, turned into the core calls the settings
// give them, on the bridge's worker thread. Each gets a result, for the
// session to publish; what is refused, by the bridge or by the core, is
// logged at a bounded rate and counted.
#ifndef VZ_BRIDGES_MQTT_COMMAND_ROUTER_H_
#define VZ_BRIDGES_MQTT_COMMAND_ROUTER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bus_event.h"
#include "config.h"
#include "reply_book.h"

namespace vzmqtt {

// One message from the broker, as the session hands it over.
struct IncomingCommand {
  std::string_view topic;
  const void* payload = nullptr;
  std::size_t length = 0;
  bool retained = false;
  // MQTT 5 properties; empty without them.
  std::string_view responseTopic;
  std::string_view correlation;
  bool hasCorrelation = false;
};

// What the session publishes for a command; nothing when `topic` is empty.
struct CommandResult {
  std::string topic;
  std::string body;
  std::string correlation;  // sent back as it came, when `hasCorrelation`
  bool hasCorrelation = false;
  bool taken = false;
};

class CommandRouter {
 public:
  using Clock = std::chrono::steady_clock;

  // Lines of the bridge's own refusals in one report interval; more are
  // counted in the report.
  static constexpr uint64_t kRefusalsLogged = 5;
  // Results of commands refused for their rate, in one second; beyond it a
  // flood gets no answer but the count.
  static constexpr uint64_t kRateResults = 5;

  // Both outlive the router.
  CommandRouter(const BridgeConfig& config, CoreLink& core)
      : config_(config), core_(core) {}
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  // One message from the broker: posted or requested through the core when
  // its topic is a command topic, it is not retained, its payload is within
  // Commands MaxPayload (and, for Format="json", well formed) and the
  // command rate allows it; otherwise refused with a reason. A refusal by
  // the core is logged once per report interval at most, the line counting
  // those since the last one. The result goes to <topic>/result, or to the
  // MQTT 5 response topic with the correlation data.
  CommandResult Take(const IncomingCommand& command, Clock::time_point now);
  // At each report interval, and with `force` at the close: the counts of
  // the refusals no line named yet. `span` says over what time.
  void Report(const std::string& span, Clock::time_point now, bool force);

  uint64_t taken() const { return taken_; }
  // With a book, a direct request gets a stream of its own, and what its
  // readers post on it goes where its result went; without, stream 0.
  void SetReplyBook(ReplyBook* book) { book_ = book; }

 private:
  void Refuse(std::string_view topic, const std::string& why);
  void CoreRefused(const std::string& what, Clock::time_point now);
  // False when the command rate is spent.
  bool Admit(Clock::time_point now);
  // Where the result of `command` goes; "" when nowhere.
  std::string ResultTopic(const IncomingCommand& command) const;

  const BridgeConfig& config_;
  CoreLink& core_;
  ReplyBook* book_ = nullptr;  // outlives the router; has its own lock

  // Worker thread only.
  uint64_t taken_ = 0;
  uint64_t refused_ = 0;         // by the bridge, in this report interval
  uint64_t coreRefusals_ = 0;    // by the core, not yet in a line
  std::string lastCoreRefusal_;  // "on T as an event: result R"
  Clock::time_point nextCoreLine_ = Clock::time_point::min();
  double tokens_ = -1;  // the rate's bucket; -1 until the first command
  Clock::time_point tokensAt_{};
  Clock::time_point rateSecond_{};  // start of the second kRateResults counts
  uint64_t rateResults_ = 0;
};

// What a core result other than 0 means, for a command's result.
std::string CoreResultText(int32_t code, bool direct);

// `text` fit for a log line: cut at 120 bytes, controls and bytes that are
// not UTF-8 written as \xNN.
std::string PrintableTopic(std::string_view text);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_COMMAND_ROUTER_H_

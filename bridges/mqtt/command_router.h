// Messages on the command topics, turned into the core calls the settings
// give them, on the bridge's worker thread. What is refused, by the bridge
// or by the core, is logged at a bounded rate and counted.
#ifndef VZ_BRIDGES_MQTT_COMMAND_ROUTER_H_
#define VZ_BRIDGES_MQTT_COMMAND_ROUTER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bus_event.h"
#include "config.h"

namespace vzmqtt {

class CommandRouter {
 public:
  using Clock = std::chrono::steady_clock;

  // Lines of the bridge's own refusals in one report interval; more are
  // counted in the report.
  static constexpr uint64_t kRefusalsLogged = 5;

  // Both outlive the router.
  CommandRouter(const BridgeConfig& config, CoreLink& core)
      : config_(config), core_(core) {}
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  // One message from the broker: posted or requested through the core when
  // its topic is a command topic, it is not retained and its payload is
  // within Commands MaxPayload; otherwise refused with a reason. A refusal
  // by the core is logged once per report interval at most, the line
  // counting those since the last one.
  void Take(std::string_view topic, const void* payload, std::size_t length,
            bool retained, Clock::time_point now);
  // At each report interval, and with `force` at the close: the counts of
  // the refusals no line named yet. `span` says over what time.
  void Report(const std::string& span, Clock::time_point now, bool force);

  uint64_t taken() const { return taken_; }

 private:
  void Refuse(std::string_view topic, const std::string& why);
  void CoreRefused(const std::string& what, Clock::time_point now);

  const BridgeConfig& config_;
  CoreLink& core_;

  // Worker thread only.
  uint64_t taken_ = 0;
  uint64_t refused_ = 0;         // by the bridge, in this report interval
  uint64_t coreRefusals_ = 0;    // by the core, not yet in a line
  std::string lastCoreRefusal_;  // "on T as an event: result R"
  Clock::time_point nextCoreLine_ = Clock::time_point::min();
};

// `text` fit for a log line: cut at 120 bytes, controls and bytes that are
// not UTF-8 written as \xNN.
std::string PrintableTopic(std::string_view text);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_COMMAND_ROUTER_H_

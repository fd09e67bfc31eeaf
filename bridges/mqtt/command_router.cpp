#include "command_router.h"

#include <cstdio>

#include "utf8.h"

namespace vzmqtt {

std::string PrintableTopic(std::string_view text) {
  constexpr std::size_t kShown = 120;
  const bool cut = text.size() > kShown;
  text = text.substr(0, kShown);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    uint32_t point = 0;
    std::size_t length = DecodeUtf8(text, i, &point);
    if (length == 0 || point < 0x20 || (point >= 0x7F && point <= 0x9F)) {
      if (length == 0) length = 1;
      for (std::size_t k = 0; k < length; ++k) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x",
                      static_cast<unsigned char>(text[i + k]));
        out += escape;
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return cut ? out + "..." : out;
}

void CommandRouter::Refuse(std::string_view topic, const std::string& why) {
  if (refused_++ < kRefusalsLogged) {
    core_.Log(50, "mqtt-bridge: refused a command on " + PrintableTopic(topic) +
                      ": " + why);
  }
}

void CommandRouter::Take(std::string_view topic, const void* payload,
                         std::size_t length, bool retained,
                         Clock::time_point now) {
  const CommandRoute* route = nullptr;
  for (const CommandRoute& candidate : config_.commands) {
    if (candidate.topic == topic) route = &candidate;
  }
  if (route == nullptr)
    return Refuse(topic, "not a command topic of this bridge");
  if (retained) {
    return Refuse(
        topic, "a retained message; commands are taken only as they are sent");
  }
  if (length > config_.commandMaxPayload) {
    return Refuse(topic, std::to_string(length) + " bytes, more than the " +
                             std::to_string(config_.commandMaxPayload) +
                             " of Commands MaxPayload");
  }
  const void* data = length > 0 ? payload : nullptr;
  const int32_t result =
      route->direct
          ? core_.DirectRequest(route->kinds, route->eventClass, data, length)
          : core_.PostEvent(route->kinds, route->eventClass, data, length);
  const std::string how = route->direct ? "a direct request" : "an event";
  if (result != 0) {
    return CoreRefused("on " + route->topic + " as " + how + ": result " +
                           std::to_string(result),
                       now);
  }
  ++taken_;
  core_.Log(0, "mqtt-bridge: command on " + route->topic + " posted as " + how +
                   ", " + std::to_string(length) + " bytes");
}

void CommandRouter::CoreRefused(const std::string& what,
                                Clock::time_point now) {
  lastCoreRefusal_ = what;
  if (now < nextCoreLine_) {
    ++coreRefusals_;
    return;
  }
  std::string line = "mqtt-bridge: the core refused the command " + what;
  if (coreRefusals_ > 0) {
    line += " (and " + std::to_string(coreRefusals_) +
            " more since the last such line)";
  }
  coreRefusals_ = 0;
  nextCoreLine_ = now + std::chrono::milliseconds(config_.reportIntervalMs);
  core_.Log(50, line);
}

void CommandRouter::Report(const std::string& span, Clock::time_point now,
                           bool force) {
  if (refused_ > kRefusalsLogged) {
    core_.Log(50, "mqtt-bridge: refused " + std::to_string(refused_) +
                      " commands " + span);
  }
  refused_ = 0;
  if (coreRefusals_ == 0 || (!force && now < nextCoreLine_)) return;
  const std::string line = "mqtt-bridge: the core refused " +
                           std::to_string(coreRefusals_) +
                           " more commands since the last such line, the "
                           "last " +
                           lastCoreRefusal_;
  coreRefusals_ = 0;
  nextCoreLine_ = now + std::chrono::milliseconds(config_.reportIntervalMs);
  core_.Log(50, line);
}

}  // namespace vzmqtt

// Fuzzes the MQTT bridge's command path: messages from the broker through
// the router that turns them into core calls, with the core stubbed and the
// clock the input's.
//
// Input: records of [flags][topic][length][payload...]. flags bit 0: the
// message is retained; bits 1-3: the clock moves on that many quarter
// seconds first; bit 4: the core refuses the call (result 3); bit 5: a
// report interval ends; bit 6: the close's report. topic below 0x80 picks
// one of the settings' command topics; from 0x80 the topic is the next
// (topic & 0x3F) bytes, as a broker could send. length is taken modulo 96.
//
// Checked:
// - The core is called exactly for the messages on a command topic that are
//   not retained and fit MaxPayload, with that route's kinds, class and call
//   and the message's bytes.
// - Lines are bounded: at most five refusals by the bridge per report
//   interval, and the core's refusals at most one line per interval (the
//   close's report apart); the lines and the close's count add up to every
//   refusal by the core.
// - Every line is UTF-8 without control characters, whatever the topic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridges/mqtt/command_router.h"
#include "bridges/mqtt/config.h"
#include "bridges/mqtt/utf8.h"

namespace {

using Clock = vzmqtt::CommandRouter::Clock;

constexpr int kIntervalMs = 1000;

const vzmqtt::BridgeConfig& Config() {
  static const vzmqtt::BridgeConfig config = [] {
    vzmqtt::ConfigResult result = vzmqtt::ParseBridgeConfig(
        "<MqttBridge><Topics Prefix=\"vz\" Host=\"rec-1\"/>"
        "<Publish ReportInterval=\"1\"/><Commands MaxPayload=\"64\" "
        "Rate=\"10000\">"
        "<Command Target=\"gate\" Kinds=\"0x001\" Class=\"0x01000000\"/>"
        "<Command Target=\"ptz\" Post=\"direct\" Kinds=\"0x010\"/>"
        "<Command Target=\"probe\" Kinds=\"0x008\" Class=\"0x300\"/>"
        "</Commands></MqttBridge>",
        "h");
    if (!result.ok) std::abort();
    return result.config;
  }();
  return config;
}

struct StubCore : vzmqtt::CoreLink {
  struct Call {
    bool direct;
    uint32_t kinds, eventClass;
    std::string data;
  };
  int32_t result = 0;
  std::vector<Call> calls;
  std::vector<std::string> lines;  // level 50 and above

  void Log(int32_t level, std::string_view text) override {
    uint32_t point = 0;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t length = vzmqtt::DecodeUtf8(text, i, &point);
      if (length == 0 || point < 0x20 || (point >= 0x7F && point <= 0x9F))
        std::abort();
      i += length;
    }
    if (level >= 50) lines.emplace_back(text);
  }
  int32_t Record(bool direct, uint32_t kinds, uint32_t eventClass,
                 const void* data, std::size_t length) {
    if ((data == nullptr) != (length == 0)) std::abort();
    calls.push_back({direct, kinds, eventClass,
                     std::string(static_cast<const char*>(data), length)});
    return result;
  }
  int32_t PostEvent(uint32_t kinds, uint32_t eventClass, const void* data,
                    std::size_t length) override {
    return Record(false, kinds, eventClass, data, length);
  }
  int32_t DirectRequest(uint32_t kinds, uint32_t eventClass, uint32_t,
                        const void* data, std::size_t length) override {
    return Record(true, kinds, eventClass, data, length);
  }
};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The refusals by the core that one line stands for.
uint64_t CoreRefusalsIn(const std::string& line) {
  static const char kOne[] = "mqtt-bridge: the core refused the command ";
  static const char kCount[] = "mqtt-bridge: the core refused ";
  if (StartsWith(line, kOne)) {
    const std::size_t more = line.rfind(" (and ");
    if (more == std::string::npos) return 1;
    return 1 + std::strtoull(line.c_str() + more + 6, nullptr, 10);
  }
  if (StartsWith(line, kCount)) {
    return std::strtoull(line.c_str() + sizeof kCount - 1, nullptr, 10);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const vzmqtt::BridgeConfig& config = Config();
  StubCore core;
  vzmqtt::CommandRouter router(config, core);
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  Clock::time_point lastCoreLine = Clock::time_point::min();
  uint64_t coreRefused = 0, expectedCalls = 0, bridgeLinesThisInterval = 0;

  std::size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t flags = data[at], topicByte = data[at + 1];
    std::size_t length = data[at + 2] % 96;
    at += 3;
    std::string topic;
    const vzmqtt::CommandRoute* route = nullptr;
    if (topicByte < 0x80) {
      route = &config.commands[topicByte % config.commands.size()];
      topic = route->topic;
    } else {
      const std::size_t n = std::min<std::size_t>(topicByte & 0x3F, size - at);
      topic.assign(reinterpret_cast<const char*>(data + at), n);
      at += n;
      for (const vzmqtt::CommandRoute& r : config.commands) {
        if (r.topic == topic) route = &r;
      }
    }
    length = std::min(length, size - at);
    const std::string payload(reinterpret_cast<const char*>(data + at), length);
    at += length;

    now += std::chrono::milliseconds(250 * ((flags >> 1) & 7));
    core.result = (flags & 0x10) != 0 ? 3 : 0;
    const bool retained = (flags & 1) != 0;
    const std::size_t callsBefore = core.calls.size();
    const std::size_t linesBefore = core.lines.size();
    vzmqtt::IncomingCommand command;
    command.topic = topic;
    command.payload = payload.data();
    command.length = payload.size();
    command.retained = retained;
    const vzmqtt::CommandResult result = router.Take(command, now);

    const bool taken = route != nullptr && !retained &&
                       payload.size() <= config.commandMaxPayload;
    if (core.calls.size() != callsBefore + (taken ? 1 : 0)) std::abort();
    if (taken) {
      ++expectedCalls;
      const StubCore::Call& call = core.calls.back();
      if (call.direct != route->direct || call.kinds != route->kinds ||
          call.eventClass != route->eventClass || call.data != payload) {
        std::abort();
      }
      if (core.result != 0) ++coreRefused;
    }
    // Within the rate every command of ours is answered, beside its topic.
    if (route != nullptr && (result.topic != topic + "/result" ||
                             result.taken != (taken && core.result == 0))) {
      std::abort();
    }
    for (std::size_t i = linesBefore; i < core.lines.size(); ++i) {
      const std::string& line = core.lines[i];
      if (StartsWith(line, "mqtt-bridge: refused a command on ")) {
        if (++bridgeLinesThisInterval > vzmqtt::CommandRouter::kRefusalsLogged)
          std::abort();
      } else if (CoreRefusalsIn(line) > 0) {
        if (lastCoreLine != Clock::time_point::min() &&
            now - lastCoreLine < std::chrono::milliseconds(kIntervalMs)) {
          std::abort();
        }
        lastCoreLine = now;
      }
    }
    if ((flags & 0x60) != 0) {
      const bool force = (flags & 0x40) != 0;
      const std::size_t reportFrom = core.lines.size();
      router.Report("in the last 1 s", now, force);
      for (std::size_t i = reportFrom; i < core.lines.size(); ++i) {
        if (CoreRefusalsIn(core.lines[i]) == 0) continue;
        if (!force && lastCoreLine != Clock::time_point::min() &&
            now - lastCoreLine < std::chrono::milliseconds(kIntervalMs)) {
          std::abort();
        }
        lastCoreLine = now;
      }
      bridgeLinesThisInterval = 0;
    }
  }
  router.Report("before the close", now, true);

  uint64_t logged = 0;
  for (const std::string& line : core.lines) logged += CoreRefusalsIn(line);
  if (logged != coreRefused) std::abort();
  if (core.calls.size() != expectedCalls) std::abort();
  if (router.taken() != expectedCalls - coreRefused) std::abort();
  return 0;
}

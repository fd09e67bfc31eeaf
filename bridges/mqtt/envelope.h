// What the bridge publishes: the topic of an event and its JSON envelope.
#ifndef VZ_BRIDGES_MQTT_ENVELOPE_H_
#define VZ_BRIDGES_MQTT_ENVELOPE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "utf8.h"

namespace vzmqtt {

// One chosen event, copied out of Write: everything the envelope needs.
struct OutgoingEvent {
  uint32_t sourceId = 0;
  std::string source;  // its short name, a safe topic level, set at publish
  uint32_t kinds = 0;
  uint32_t eventClass = 0;
  uint32_t stream = 0;
  int32_t level = 0;
  bool logLine = false;
  int64_t timeMs = 0;  // wall clock when Write saw it
  uint64_t seq = 0;    // counts the chosen events from 1 at each start
  // What chose it: an index into BridgeConfig::events, kLogLine, or kStats
  // (the statistics document, for <prefix>/<host>/stats).
  int32_t chosenBy = kLogLine;
  std::string payload;

  static constexpr int32_t kLogLine = -1;
  static constexpr int32_t kStats = -2;
  // Posted by a reader on the stream of a command's direct request.
  static constexpr int32_t kReply = -4;

  std::size_t Bytes() const { return sizeof *this + payload.size(); }
};

// "log" for a log line, otherwise the kinds word as 0x%03x ("0x004").
std::string KindName(uint32_t kinds, bool logLine);
// <prefix>/<host>/<source>/<kind>
std::string TopicFor(const std::string& prefix, const std::string& host,
                     const OutgoingEvent& event);
// {"source":..,"kind":..,"class":..,"stream":..,"level":..,"time":..,
//  "seq":..,"encoding":"text"|"base64","payload":..}. A payload is text when
// it is UTF-8 without NUL bytes (a log line's closing NUL is left out).
std::string EnvelopeJson(const OutgoingEvent& event);
// The data a reader posted for a command: {"result":"data","source":..,
// "kind":..,"class":..,"encoding":..,"payload":..[,"id":..]}, `id` (JSON)
// when not empty.
std::string ReplyJson(const OutgoingEvent& event, const std::string& id);

std::string Base64(std::string_view bytes);
// `text` as a JSON string with its quotes; bytes are not checked for UTF-8.
void AppendJsonString(std::string& out, std::string_view text);
void AppendBase64(std::string& out, std::string_view bytes);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_ENVELOPE_H_

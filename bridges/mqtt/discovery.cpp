/*
 * Builds one configuration topic and JSON payload for each row of a fixed sensor table, from the
 * BridgeConfig alone; publishing is left to the caller. DiscoveryMessages assembles the JSON by
 * hand, with Member adding the string members and AppendJsonString doing the quoting. The host
 * appears in two forms: as configured in the state topics and the device name, and reduced by
 * DiscoveryId in identifiers and in the configuration topic.
 */
#include "discovery.h"

#include "envelope.h"

namespace vzmqtt {

namespace {

// The optional texts must be "" and not null, because DiscoveryMessages reads their first
// character to decide whether to write the member.
struct Sensor {
  // Goes into both the unique identifier and the configuration topic, so two rows must not share
  // it and a changed value makes a different sensor.
  const char* object;
  const char* name;
  bool status;  // of the status topic, else of the stats topic
  // The value_json paths must match the member names of the stats JSON. For uptime, 12345 ms
  // becomes 12 s, as int cuts off the fraction.
  const char* valueTemplate;
  const char* unit;         // "" for none
  const char* deviceClass;  // "" for none
  const char* stateClass;   // "" for none
};

// The status topic carries JSON while the server is online and may carry a
// bare "offline" as the broker's last will: the template reads both.
constexpr Sensor kSensors[] = {
    {"status", "Status", true,
     "{{ 'online' if 'online' in value else 'offline' }}", "", "", ""},
    {"uptime", "Uptime", false, "{{ (value_json.uptime_ms / 1000) | int }}",
     "s", "duration", "measurement"},
    {"heap", "Heap", false, "{{ value_json.memory.heap_bytes }}", "B",
     "data_size", "measurement"},
    {"throttling", "Memory throttling", false,
     "{{ value_json.memory.throttling }}", "", "", ""},
    {"queue_events", "Queued events", false, "{{ value_json.queue.events }}",
     "", "", "measurement"},
    {"events_dropped", "Dropped events", false,
     "{{ value_json.queue.dropped }}", "", "", "total_increasing"},
};

void Member(std::string& out, const char* name, const std::string& value) {
  // A size of 1 means that only the opening brace is there, so the first member gets no comma. The
  // name is written unescaped and must need no escaping.
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
  AppendJsonString(out, value);
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 letter becomes "__". Empty text gives "_", which keeps
// the topic level from being empty.
std::string DiscoveryId(const std::string& text) {
  std::string id;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '-';
    id += plain ? c : '_';
  }
  return id.empty() ? "_" : id;
}

std::vector<DiscoveryMessage> DiscoveryMessages(const BridgeConfig& config) {
  const std::string base = config.prefix + "/" + config.topicHost + "/";
  const std::string node = DiscoveryId(config.topicHost);
  std::vector<DiscoveryMessage> messages;
  for (const Sensor& sensor : kSensors) {
    const std::string unique = "vuzozor_" + node + "_" + sensor.object;
    std::string json = "{";
    Member(json, "name", sensor.name);
    Member(json, "object_id", unique);
    Member(json, "unique_id", unique);
    Member(json, "state_topic", base + (sensor.status ? "status" : "stats"));
    Member(json, "value_template", sensor.valueTemplate);
    if (*sensor.unit != '\0') Member(json, "unit_of_measurement", sensor.unit);
    if (*sensor.deviceClass != '\0')
      Member(json, "device_class", sensor.deviceClass);
    if (*sensor.stateClass != '\0')
      Member(json, "state_class", sensor.stateClass);
    // The status sensor itself gets no availability, so it can show "offline" instead of becoming
    // unavailable. The others follow the status topic; "offline" does not contain "online", so the
    // substring test tells them apart.
    if (!sensor.status) {
      Member(json, "availability_topic", base + "status");
      Member(json, "availability_template",
             "{{ 'online' if 'online' in value else 'offline' }}");
    }
    // The same device block in each message is what groups the sensors under one server. Its
    // leading comma is unconditional because members always precede it.
    json += ",\"device\":{\"identifiers\":[";
    AppendJsonString(json, "vuzozor_" + node);
    json += "],\"name\":";
    AppendJsonString(json, config.topicHost);
    json += ",\"model\":\"vuzozor\"}}";
    // With prefix "ha" and host "rec.1", the uptime row goes to "ha/sensor/rec_1/uptime/config".
    messages.push_back({config.discoveryPrefix + "/sensor/" + node + "/" +
                            sensor.object + "/config",
                        std::move(json)});
  }
  return messages;
}

}  // namespace vzmqtt

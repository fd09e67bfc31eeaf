// The core's statistics document as the bridge publishes it, retained, on
// <prefix>/<host>/stats: its main figures as one JSON object, numbers as
// JSON numbers, for a dashboard to read without an XML parser.
//   {"time":T,"version":"V","uptime_ms":U,"interval_ms":I,
//    "queue":{"events":..,"events_highest":..,"bytes":..,"dropped":..},
//    "console_lines_dropped":..,
//    "memory":{"heap_bytes":..,"limit_bytes":..,"throttling":0|1},
//    "supervisor":{"packets_received":..,"packets_sent":..,
//                  "bytes_received":..,"bytes_sent":..,"sends_refused":..},
//    "plugins":[{"name":..,"file":..,"posted":..,"deliveries":..,
//                "writes":..,"write_time_us":..,"stalls":..}, ...]}
// A figure the document lacks is left out; unknown elements and attributes
// are ignored.
#ifndef VZ_BRIDGES_MQTT_STATS_JSON_H_
#define VZ_BRIDGES_MQTT_STATS_JSON_H_

#include <string>
#include <string_view>

namespace vzmqtt {

// False when `xml` is no statistics document (<kDVR><Statistics>).
bool StatisticsJson(std::string_view xml, std::string* json);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_STATS_JSON_H_

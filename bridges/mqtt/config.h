// The bridge's settings: "mqtt-bridge.xml" in the core's working directory,
// read once at Open. A missing file gives the defaults; a file that does not
// read, or a field that does not make sense, gives one line naming the file
// and the field, and the bridge stays idle.
#ifndef VZ_BRIDGES_MQTT_CONFIG_H_
#define VZ_BRIDGES_MQTT_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "topic_level.h"

namespace vzmqtt {

inline constexpr char kConfigFile[] = "mqtt-bridge.xml";

// Events of any of `kinds` (and, unless `anyClass`, of exactly `eventClass`)
// are published: to <prefix>/<host>/<topic> when `topic` is set, else to
// <prefix>/<host>/<source>/<kind>; retained with `retain`.
struct EventSelector {
  uint32_t kinds = 0;
  bool anyClass = true;
  uint32_t eventClass = 0;
  bool retain = false;
  std::string topic;
};

// A message on `topic` becomes an event (or a direct request) of `kinds` and
// `eventClass` carrying the payload.
struct CommandRoute {
  std::string target;
  std::string topic;
  bool direct = false;
  bool json = false;  // Format="json": the payload is a JSON command
  uint32_t kinds = 0;
  uint32_t eventClass = 0;
};

struct BridgeConfig {
  // Broker
  std::string brokerHost = "localhost";
  int port = 1883;
  // Empty: DefaultClientId, filled in at Open.
  std::string clientId;
  int keepAliveSeconds = 30;
  bool mqtt5 = false;        // Protocol="5"; "3.1.1" otherwise
  bool cleanSession = true;  // false: the broker keeps the session
  int reconnectMinMs = 1000;
  int reconnectMaxMs = 30000;
  // Tls: used when caFile is set
  std::string caFile, certFile, keyFile;
  // Login
  std::string user;
  std::string password;  // from the password file; never logged
  bool hasPassword = false;
  // Topics
  std::string prefix = "vuzozor";
  std::string topicHost;  // default: this machine's host name
  // Publish
  int qos = 0;
  bool publishLogs = true;
  int32_t minLogLevel = 50;
  std::vector<EventSelector> events{{0x004u, false, 0x01000010u, false, ""}};
  std::size_t queueLimit = 10000;
  std::size_t queueBytes = 16u << 20;
  std::size_t maxPayload = 1u << 20;
  int reportIntervalMs = 10000;
  int flushTimeoutMs = 2000;
  bool publishStats = true;  // the statistics document to <prefix>/<host>/stats
  bool discovery = false;    // the platform's discovery messages at connect
  std::string discoveryPrefix = "homeassistant";
  // Commands
  std::string commandTopic;  // default "<prefix>/<host>/command"
  int commandQos = 1;
  std::size_t commandMaxPayload = 4096;
  int commandRate = 20;  // commands a second, and as many at once
  std::vector<CommandRoute> commands;

  bool tls() const { return !caFile.empty(); }
};

struct ConfigResult {
  bool ok = false;
  bool missing = false;  // no file: the defaults
  BridgeConfig config;
  std::string error;  // "mqtt-bridge.xml: <field>: <why>"
};

// Reads `path` (a regular file of at most 64 KiB; never waits on a FIFO).
// `hostName` is this machine's, for the defaults.
ConfigResult LoadBridgeConfig(const std::string& path,
                              const std::string& hostName);
// The same from the file's text.
ConfigResult ParseBridgeConfig(const std::string& text,
                               const std::string& hostName);

// Reads a small regular file without waiting on it; false and `error` set
// when it is not one or cannot be read.
bool ReadSmallFile(const std::string& path, std::size_t limit,
                   std::string* text, std::string* error);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_CONFIG_H_

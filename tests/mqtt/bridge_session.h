// What the bridge's end-to-end tests share: a sandbox with the bridge and
// its mqtt-bridge.xml, a broker of the test's own, and readers for the
// envelopes the bridge publishes.
#ifndef VZ_TESTS_MQTT_BRIDGE_SESSION_H_
#define VZ_TESTS_MQTT_BRIDGE_SESSION_H_

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tests/e2e/core_process.h"
#include "tests/mqtt/broker.h"
#include "tests/mqtt/subscriber.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {

inline std::string BridgePluginPath() { return VZ_TEST_MQTT_BRIDGE; }

// The topics of the tests: Topics Prefix="vz" Host="rec-1".
inline constexpr char kTopics[] = "<Topics Prefix=\"vz\" Host=\"rec-1\"/>";

struct BridgeSandbox : CoreSandbox {
  BridgeSandbox() {
    CopyFile(BridgePluginPath(), pluginsDir() + "/mqtt_bridge.so");
    brokerDir = root() + "/broker";
    std::filesystem::create_directory(brokerDir);
  }
  // Writes work/mqtt-bridge.xml: <MqttBridge> + `body` + </MqttBridge>.
  void Configure(const std::string& body) const {
    WriteFile("work/mqtt-bridge.xml", "<MqttBridge>" + body + "</MqttBridge>");
  }
  // A file in work/ only its owner may read.
  std::string Secret(const std::string& name, const std::string& text) const {
    WriteFile("work/" + name, text);
    chmod((workDir() + "/" + name).c_str(), 0600);
    return name;
  }
  std::string brokerDir;
};

inline std::string BrokerXml(int port, const std::string& extra = "",
                             const std::string& host = "127.0.0.1") {
  return "<Broker Host=\"" + host + "\" Port=\"" + std::to_string(port) +
         "\" KeepAlive=\"5\" ReconnectMinMs=\"100\" ReconnectMaxMs=\"500\" " +
         extra + "/>";
}

// The string value of `key` in a flat JSON envelope ("" when absent); the
// tests' payloads hold no escaped quotes.
inline std::string JsonField(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\":\"";
  std::size_t at = json.find(quoted);
  if (at != std::string::npos) {
    at += quoted.size();
    return json.substr(at, json.find('"', at) - at);
  }
  const std::string bare = "\"" + key + "\":";
  at = json.find(bare);
  if (at == std::string::npos) return "";
  at += bare.size();
  return json.substr(at, json.find_first_of(",}", at) - at);
}

// n of a probe's "#seq <id> <n>" payload, or 0.
inline long ProbeSeq(const Message& message) {
  const std::string payload = JsonField(message.payload, "payload");
  if (payload.rfind("#seq ", 0) != 0) return 0;
  return std::strtol(payload.c_str() + payload.rfind(' ') + 1, nullptr, 10);
}

inline std::set<long> ProbeSeqs(const std::vector<Message>& messages) {
  std::set<long> seqs;
  for (const Message& message : messages) {
    if (long n = ProbeSeq(message); n > 0) seqs.insert(n);
  }
  return seqs;
}

// A number that follows `before` in the last line holding it, or -1.
inline long NumberAfter(const std::string& text, const std::string& before) {
  const std::size_t at = text.rfind(before);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + before.size(), nullptr, 10);
}

// The bridge's closing line: "closed: P events published, D dropped, ...".
struct Totals {
  long published = -1;
  long dropped = -1;
};
inline Totals ClosingTotals(const std::string& output) {
  Totals totals;
  const std::size_t at = output.rfind("mqtt-bridge: closed: ");
  if (at == std::string::npos) return totals;
  const std::string line = output.substr(at, output.find('\n', at) - at);
  totals.published = NumberAfter(line, "closed: ");
  totals.dropped = NumberAfter(line, "published, ");
  return totals;
}

}  // namespace vz::vztest

#endif  // VZ_TESTS_MQTT_BRIDGE_SESSION_H_

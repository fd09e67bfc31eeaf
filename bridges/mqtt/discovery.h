// The discovery messages of the common home-automation platform, published
// retained at each connection when Publish Discovery="1": one sensor for the
// bridge's status topic and one for each of a few figures of the stats
// topic, each under <DiscoveryPrefix>/sensor/<node>/<object>/config, all of
// one device, the server.
#ifndef VZ_BRIDGES_MQTT_DISCOVERY_H_
#define VZ_BRIDGES_MQTT_DISCOVERY_H_

#include <string>
#include <vector>

#include "config.h"

namespace vzmqtt {

struct DiscoveryMessage {
  std::string topic;
  std::string payload;
};

// `host` as a node or object identifier of the platform: ASCII letters,
// digits, _ and -, anything else written _.
std::string DiscoveryId(const std::string& text);

std::vector<DiscoveryMessage> DiscoveryMessages(const BridgeConfig& config);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_DISCOVERY_H_

// Fuzzes the MQTT bridge's reading of texts it did not write: its settings
// file, and the documents the core hands to every plugin, from which it
// learns the plugins' names.
//
// Input: one byte n (taken modulo 64), then n bytes of host name, then the
// text of mqtt-bridge.xml, which is also given to the names as a document.
//
// Checked:
// - Nothing crashes, leaks or is read out of bounds; the text is a heap block
//   of its exact size.
// - Settings that are accepted give topics a broker takes: every command
//   topic is a valid subscription without wildcards, and an event of any
//   source name publishes under a valid topic.
// - A topic level made from any bytes is valid, holds no '/', and decodes
//   back to those bytes: the escaping is visible and loses nothing.
// - A name learned from a document is a valid topic level, whatever the
//   document holds.
// A text naming a PasswordFile is skipped: the bridge would open and read
// whatever regular file it names, and some (/proc/kmsg) are read only once.
#include <mosquitto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bridges/mqtt/config.h"
#include "bridges/mqtt/envelope.h"
#include "bridges/mqtt/module_names.h"
#include "bridges/mqtt/topic_level.h"

namespace {

bool PublishTopic(const std::string& topic) {
  return mosquitto_validate_utf8(topic.data(),
                                 static_cast<int>(topic.size())) ==
             MOSQ_ERR_SUCCESS &&
         mosquitto_pub_topic_check2(topic.data(), topic.size()) ==
             MOSQ_ERR_SUCCESS;
}

bool SubscribeTopic(const std::string& topic) {
  return mosquitto_validate_utf8(topic.data(),
                                 static_cast<int>(topic.size())) ==
             MOSQ_ERR_SUCCESS &&
         mosquitto_sub_topic_check2(topic.data(), topic.size()) ==
             MOSQ_ERR_SUCCESS &&
         topic.find_first_of("+#") == std::string::npos;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a level stands for; false when a '%' is not followed by two
// upper-case hexadecimal digits.
bool Decode(const std::string& level, std::string* bytes) {
  bytes->clear();
  for (std::size_t i = 0; i < level.size(); ++i) {
    if (level[i] != '%') {
      *bytes += level[i];
      continue;
    }
    if (i + 2 >= level.size()) return false;
    const int high = Hex(level[i + 1]), low = Hex(level[i + 2]);
    if (high < 0 || low < 0) return false;
    *bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

void CheckLevel(std::string_view name) {
  const std::string level = vzmqtt::TopicLevel(name);
  if (level.find('/') != std::string::npos) std::abort();
  if (!PublishTopic("vz/" + level + "/x")) std::abort();
  std::string decoded;
  if (name.empty()) {
    if (level != "_") std::abort();
  } else if (!Decode(level, &decoded) || decoded != name) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t hostLength = std::min<std::size_t>(data[0] % 64, size - 1);
  const std::string host(reinterpret_cast<const char*>(data + 1), hostLength);
  const std::size_t count = size - 1 - hostLength;
  std::unique_ptr<char[]> bytes(new char[count]);
  if (count > 0) std::memcpy(bytes.get(), data + 1 + hostLength, count);
  const std::string_view text(bytes.get(), count);
  if (text.find("PasswordFile") != std::string_view::npos) return 0;

  CheckLevel(host);
  CheckLevel(text.substr(0, 256));

  const vzmqtt::ConfigResult result =
      vzmqtt::ParseBridgeConfig(std::string(text), host);
  if (result.ok) {
    const vzmqtt::BridgeConfig& config = result.config;
    for (const vzmqtt::CommandRoute& route : config.commands) {
      if (!SubscribeTopic(route.topic)) std::abort();
    }
    vzmqtt::OutgoingEvent event;
    event.source = vzmqtt::TopicLevel(text.substr(0, 64));
    if (!PublishTopic(vzmqtt::TopicFor(config.prefix, config.topicHost, event)))
      std::abort();
  } else if (result.error.rfind("mqtt-bridge.xml: ", 0) != 0) {
    std::abort();
  }

  vzmqtt::ModuleNames names;
  names.Learn(text);
  for (uint32_t id : {0x00100000u, 0x00200000u, 1u, 2u, 0x80500000u}) {
    if (!PublishTopic("vz/" + names.NameOf(id) + "/x")) std::abort();
  }
  return 0;
}

// The JSON form of a command and of its result. A command of a route with
// Format="json" is one flat object: {"id":<string or number>,
// "payload":"<text>","encoding":"text"|"base64"}, every member optional
// (no payload: no data); anything else is malformed.
#ifndef VZ_BRIDGES_MQTT_COMMAND_JSON_H_
#define VZ_BRIDGES_MQTT_COMMAND_JSON_H_

#include <string>
#include <string_view>

namespace vzmqtt {

struct JsonCommand {
  std::string id;  // as JSON: a quoted string or a number; "" without one
  std::string data;
};

// False, with `why`, when `text` is no such object.
bool ParseJsonCommand(std::string_view text, JsonCommand* command,
                      std::string* why);

// `text` as a JSON string, quotes included.
std::string JsonQuoted(std::string_view text);

// {"result":"taken"} or {"result":"refused","reason":...}, with "id" when
// `id` (JSON) is not empty.
std::string ResultJson(bool taken, const std::string& reason,
                       const std::string& id);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_COMMAND_JSON_H_

// One level of an MQTT topic made from a name the bridge does not choose (a
// plugin's file name, the host name). A broker refuses a topic that is not
// UTF-8, holds NUL or a control character, and reads '+', '#' and '/' as
// wildcards and separators; libmosquitto refuses non-characters too.
#ifndef VZ_BRIDGES_MQTT_TOPIC_LEVEL_H_
#define VZ_BRIDGES_MQTT_TOPIC_LEVEL_H_

#include <string>
#include <string_view>

namespace vzmqtt {

// `name` with every byte of what a level may not hold written as %XX
// (upper-case hexadecimal): '%' itself, '+', '#', '/', the controls U+0000
// to U+001F and U+007F to U+009F, the non-characters (U+FDD0 to U+FDEF and
// U+xxFFFE, U+xxFFFF) and every byte that is not part of well-formed UTF-8.
// Anything else is kept as it is, so distinct names give distinct levels.
// An empty name gives "_".
std::string TopicLevel(std::string_view name);

// Whether `text` is fit for a topic the settings give (a prefix, a host, a
// command topic): UTF-8 with none of the controls and non-characters above.
bool IsTopicText(std::string_view text);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_TOPIC_LEVEL_H_

// UTF-8 as the bridge checks it: what a JSON text, an MQTT topic and a log
// line may hold. Debian's utfcpp reads it; these name the calls the bridge
// needs.
#ifndef VZ_BRIDGES_MQTT_UTF8_H_
#define VZ_BRIDGES_MQTT_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vzmqtt {

// The length of the well-formed UTF-8 sequence at `text[at]` (1 to 4), its
// code point in `point`; 0 for a byte that starts none (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or a
// sequence cut short by the end of `text`).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, uint32_t* point);

bool IsUtf8(std::string_view text);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_UTF8_H_

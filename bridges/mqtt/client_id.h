// The bridge's default MQTT client identifier. A broker keeps one session
// per identifier and ends the older connection when a second client presents
// the same one, so two servers (or two cores on one server) that shared an
// identifier would take the connection from each other all day long.
#ifndef VZ_BRIDGES_MQTT_CLIENT_ID_H_
#define VZ_BRIDGES_MQTT_CLIENT_ID_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vzmqtt {

// The length every MQTT 3.1.1 broker must accept.
inline constexpr std::size_t kPortableClientIdBytes = 23;

// "<prefix>-<host>-<hash>": the letters, digits and '-' of the topic prefix
// and the host level, shortened to fit kPortableClientIdBytes, and eight
// hexadecimal digits of a hash of all three inputs, the canonical working
// folder among them. The same server and folder give the same identifier at
// every start, so a session the broker keeps is found again.
std::string DefaultClientId(std::string_view prefix, std::string_view host,
                            std::string_view workFolder);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_CLIENT_ID_H_

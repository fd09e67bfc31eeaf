// The short names of the plugins, as the core's statistics report gives
// them: the file name without its extension, lower-cased. Main thread only.
#ifndef VZ_BRIDGES_MQTT_MODULE_NAMES_H_
#define VZ_BRIDGES_MQTT_MODULE_NAMES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vzmqtt {

class ModuleNames {
 public:
  // Takes the names from a configuration document when it is the report
  // (it holds a Modules element); other documents change nothing.
  void Learn(std::string_view document);
  // A safe topic level: "core", the plugin's short name, or its identifier
  // as 0x%08x before the report came.
  const std::string& NameOf(uint32_t id);

 private:
  std::map<uint32_t, std::string> names_;
};

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_MODULE_NAMES_H_

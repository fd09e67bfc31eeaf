// The short names of the plugins, as the core's statistics report gives
// them: the file name without its extension, ASCII letters lower-cased, made
// a topic level (TopicLevel). Learned on the core's main thread, read on the
// bridge's worker thread.
#ifndef VZ_BRIDGES_MQTT_MODULE_NAMES_H_
#define VZ_BRIDGES_MQTT_MODULE_NAMES_H_

#include <vuzozor/locking.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vzmqtt {

class ModuleNames {
 public:
  // Takes the names from a configuration document when it is the report:
  // parsed as XML, its root kDVR holds Modules, whose first Module is the
  // core's (ID 0x80000000); the names are those of the Plugin elements under
  // it. Any other document, or one that does not parse, changes nothing.
  // The configuration call carries no source word, so this shape is what
  // tells the report from another plugin's document.
  void Learn(std::string_view document) VZ_EXCLUDES(mutex_);
  // Whether a report came.
  bool known() VZ_EXCLUDES(mutex_);
  // The Version of the report's core Module; empty before a report.
  std::string coreVersion() VZ_EXCLUDES(mutex_);
  // A safe topic level: "core", the plugin's short name, or its identifier
  // as 0x%08x when the report does not name it.
  std::string NameOf(uint32_t id) VZ_EXCLUDES(mutex_);

 private:
  vuzozor::Mutex mutex_;
  std::map<uint32_t, std::string> names_ VZ_GUARDED_BY(mutex_);
  bool known_ VZ_GUARDED_BY(mutex_) = false;
  std::string coreVersion_ VZ_GUARDED_BY(mutex_);
};

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_MODULE_NAMES_H_

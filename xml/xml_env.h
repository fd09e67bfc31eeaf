// Where the file operations of this folder send their calls and log lines.
#ifndef VZ_XML_XML_ENV_H_
#define VZ_XML_XML_ENV_H_

#include <cstdint>
#include <string>

#include "log/logger.h"
#include "xml/xml_file_system.h"

namespace vz {

class SaveFailures;

// Every member is borrowed. By default the real calls and no logging, e.g.
//   SaveFileAtomic(document, "core.xml", {.log = &logger});
struct XmlEnv {
  XmlFileSystem* files = XmlFileSystem::Default();
  // Takes each finished line (no newline) at a level of VZ_LEVEL_* (0, 25,
  // 50, 100), on the thread of the operation. The core's settings files pass
  // none, since their load and save failures go unlogged; tests pass a
  // recorder. None: nothing is logged.
  Logger* log = nullptr;
  // Where SaveFileAtomic notes a failed save (save_failures.h); none: not
  // noted.
  SaveFailures* saveFailures = nullptr;

  void Log(int32_t level, const std::string& text) const {
    if (log != nullptr) log->Log(level, "%s", text.c_str());
  }
};

}  // namespace vz

#endif  // VZ_XML_XML_ENV_H_

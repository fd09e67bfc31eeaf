// Where the file operations of this folder send their calls and log lines.
#ifndef VZ_XML_XML_ENV_H_
#define VZ_XML_XML_ENV_H_

#include <cstdint>
#include <functional>
#include <string>

#include "xml/xml_file_system.h"

class SaveFailures;

// Receives one finished line (no newline) at a level of VZ_LEVEL_* (0, 25,
// 50, 100); called on the thread of the operation. The core's settings files
// pass none, since their load and save failures go unlogged; tests pass a
// recorder.
using XmlLogFunction = std::function<void(int32_t level, const char* text)>;

// Both members are borrowed. By default the real calls and no logging, e.g.
//   SaveFileAtomic(document, "core.xml", {.log = core_log});
struct XmlEnv {
  XmlFileSystem* files = XmlFileSystem::Default();
  XmlLogFunction log = nullptr;  // nothing is logged
  // Where SaveFileAtomic notes a failed save (save_failures.h); none: not
  // noted.
  SaveFailures* saveFailures = nullptr;

  void Log(int32_t level, const std::string& text) const {
    if (log) log(level, text.c_str());
  }
};

#endif  // VZ_XML_XML_ENV_H_

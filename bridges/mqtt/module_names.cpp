#include "module_names.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "bus_event.h"
#include "topic_level.h"
#include "xml_text.h"

namespace vzmqtt {

namespace {

// The report writes identifiers as signed 32-bit numbers (the core's is
// -2147483648); the unsigned spelling is taken too.
bool Identifier(const TiXmlElement& element, uint32_t* id) {
  const char* text = element.Attribute("ID");
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0 || number < -2147483648LL ||
      number > 4294967295LL) {
    return false;
  }
  *id = static_cast<uint32_t>(number);
  return true;
}

// The core's Module element of a plugins report: under the root, the
// Modules element, whose first Module is the core's own. Null for every
// other document, whatever its text holds.
const TiXmlElement* CoreModule(const TiXmlDocument& document) {
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || std::string(root->Value()) != "kDVR") return nullptr;
  const TiXmlElement* modules = root->FirstChildElement("Modules");
  if (modules == nullptr) return nullptr;
  const TiXmlElement* core = modules->FirstChildElement("Module");
  uint32_t id = 0;
  if (core == nullptr || !Identifier(*core, &id) || id != kCoreId) {
    return nullptr;
  }
  return core;
}

// The file name without its extension, ASCII letters lower-cased.
std::string ShortName(std::string file) {
  const std::size_t dot = file.rfind('.');
  if (dot != std::string::npos) file.resize(dot);
  for (char& c : file) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return TopicLevel(file);
}

}  // namespace

void ModuleNames::Learn(std::string_view document) {
  TiXmlDocument parsed;
  XmlError error;
  if (!ParseXmlText(document, &parsed, &error)) return;
  const TiXmlElement* core = CoreModule(parsed);
  if (core == nullptr) return;
  std::map<uint32_t, std::string> names;
  // The plugins' own entries come first; the files that failed to open
  // follow, numbered from 1, and never name a plugin that runs.
  for (const TiXmlElement* plugin = core->FirstChildElement("Plugin");
       plugin != nullptr; plugin = plugin->NextSiblingElement("Plugin")) {
    uint32_t id = 0;
    const char* file = plugin->Attribute("Filename");
    if (!Identifier(*plugin, &id) || file == nullptr || id == kCoreId) continue;
    names.emplace(id, ShortName(file));
  }
  const char* version = core->Attribute("Version");
  vuzozor::MutexLock lock(mutex_);
  names_ = std::move(names);
  known_ = true;
  coreVersion_ = version != nullptr ? version : "";
}

std::string ModuleNames::coreVersion() {
  vuzozor::MutexLock lock(mutex_);
  return coreVersion_;
}

bool ModuleNames::known() {
  vuzozor::MutexLock lock(mutex_);
  return known_;
}

std::string ModuleNames::NameOf(uint32_t id) {
  if (id == kCoreId) return "core";
  {
    vuzozor::MutexLock lock(mutex_);
    auto found = names_.find(id);
    if (found != names_.end()) return found->second;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", id);
  return text;
}

}  // namespace vzmqtt

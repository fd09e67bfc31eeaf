/*
 * Maps plugin identifiers to topic levels by scanning the report for Plugin tags with plain string
 * searches, not an XML parser. Learn builds a whole new map and swaps it in under the lock, and
 * NameOf looks names up under the same lock, so a reader sees the old report or the new one and
 * not a mixture.
 */
#include "module_names.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "bus_event.h"
#include "config.h"

namespace vzmqtt {

namespace {

// The value of attribute `name` in one start tag; the core's report escapes
// nothing that a file name or a number could hold.
std::string Attribute(std::string_view tag, std::string_view name) {
  // The leading space keeps ID from matching the tail of a longer attribute name.
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return "";
  const std::size_t from = at + key.size();
  const std::size_t to = tag.find('"', from);
  if (to == std::string_view::npos) return "";
  return std::string(tag.substr(from, to - from));
}

}  // namespace

void ModuleNames::Learn(std::string_view document) {
  if (document.find("<Modules") == std::string_view::npos) return;
  std::map<uint32_t, std::string> names;
  for (std::size_t at = document.find("<Plugin "); at != std::string_view::npos;
       at = document.find("<Plugin ", at + 1)) {
    const std::size_t end = document.find('>', at);
    if (end == std::string_view::npos) break;
    const std::string_view tag = document.substr(at, end - at);
    const std::string id = Attribute(tag, "ID");
    std::string file = Attribute(tag, "Filename");
    if (id.empty() || file.empty()) continue;
    // Read as 64 bits and then wrapped to 32, so -2147483648 becomes 0x80000000.
    const auto number =
        static_cast<uint32_t>(std::strtoll(id.c_str(), nullptr, 10));
    if (number == kCoreId) continue;
    // Without a dot rfind gives npos, and substr keeps the whole name.
    file = file.substr(0, file.rfind('.'));
    for (char& c : file)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names[number] = TopicLevel(file);
  }
  MutexLock lock(mutex_);
  names_ = std::move(names);
  known_ = true;
}

bool ModuleNames::known() {
  MutexLock lock(mutex_);
  return known_;
}

std::string ModuleNames::NameOf(uint32_t id) {
  // Answered ahead of the map, where Learn stores no entry for kCoreId.
  if (id == kCoreId) return "core";
  {
    MutexLock lock(mutex_);
    auto found = names_.find(id);
    if (found != names_.end()) return found->second;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", id);
  return text;
}

}  // namespace vzmqtt

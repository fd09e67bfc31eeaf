#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <set>

#include "check/check.h"
#include "config.h"  // the MQTT bridge's settings
#include "prometheus/config.h"
#include "settings/settings.h"
#include "xml/load_with_backup.h"
#include "xml/xml_document.h"

namespace vz {

namespace {

// An attribute the core reads: text, or a decimal integer from `low` to
// `high`.
struct AttributeRule {
  const char* name;
  bool number;
  int64_t low;
  int64_t high;
};

struct ElementRule {
  const char* name;
  std::vector<AttributeRule> attributes;
};

// What the core reads of one of its own files, and what it does with one
// that does not load.
struct CoreFileRule {
  const char* file;
  std::vector<AttributeRule> rootAttributes;  // the root's name is not read
  std::vector<ElementRule> children;          // of the root, first of each
  const char* whenBroken;                     // read whole and did not load
  const char* whenUnreadable;                 // could not be read now
};

constexpr AttributeRule Text(const char* name) { return {name, false, 0, 0}; }
constexpr AttributeRule Number(const char* name, int64_t low, int64_t high) {
  return {name, true, low, high};
}

const std::vector<CoreFileRule>& CoreFiles() {
  static const std::vector<CoreFileRule> rules = {
      {"product.xml",
       {},
       {{"Product", {Text("Family"), Text("Version")}}},
       "the core would ignore it and use its built-in name and version",
       "the core would use its built-in name and version for that start"},
      {"core.xml",
       {Number("Delta", INT32_MIN, INT32_MAX)},
       {{"Memory",
         {Number("ID", INT32_MIN, INT32_MAX), Number("Throttling", 0, 1)}},
        {"Statistics",
         {Number("IntervalMs", Settings::kMinStatisticsIntervalMs,
                 Settings::kMaxStatisticsIntervalMs)}}},
       "the core would move it aside to core.xml.bad and write its defaults",
       "the core would leave it in place, unwritten, and use its defaults"},
  };
  return rules;
}

// A decimal integer, with an optional minus sign and nothing else.
bool ReadNumber(const char* text, int64_t& value) {
  const char* c = text;
  const bool negative = *c == '-';
  if (negative) ++c;
  if (*c == '\0') return false;
  int64_t magnitude = 0;
  for (; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    magnitude = magnitude * 10 + (*c - '0');
    if (magnitude > (int64_t{1} << 40)) return false;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

void CheckAttributes(const std::string& file, const TiXmlElement& element,
                     const std::vector<AttributeRule>& rules,
                     std::vector<std::string>& lines) {
  for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr;
       a = a->Next()) {
    const AttributeRule* rule = nullptr;
    for (const AttributeRule& r : rules) {
      if (a->NameTStr() == r.name) rule = &r;
    }
    const std::string field = std::string(element.Value()) + " " + a->Name();
    if (rule == nullptr) {
      lines.push_back(file + ": " + field + ": unknown attribute");
      continue;
    }
    int64_t value = 0;
    if (rule->number && (!ReadNumber(a->Value(), value) || value < rule->low ||
                         value > rule->high)) {
      lines.push_back(file + ": " + field + ": \"" + a->Value() +
                      "\" is not a number from " + std::to_string(rule->low) +
                      " to " + std::to_string(rule->high));
    }
  }
}

bool LoadOne(XmlDocument& document, const std::string& path) {
  return document.LoadFile(path) && document.RootElement() != nullptr;
}

std::string WhyNot(const XmlDocument& document) {
  return document.Error() ? WhyNotLoaded(document)
                          : std::string("no root element");
}

// Loads `path` as the core would (size and nesting limits); false with a
// line when it does not, `missing` when it is not there. With `backup`, a
// target that is missing or does not parse gives way, as at the core's
// load, to "<path>.bak" when that loads; `file` is then renamed to say so.
bool Load(XmlDocument& document, const std::string& path, std::string& file,
          const char* whenBroken, const char* whenUnreadable, bool backup,
          bool& missing, std::vector<std::string>& lines) {
  missing = false;
  if (LoadOne(document, path)) return true;
  const int error = document.fileError();
  const std::string why = WhyNot(document);
  if (backup && (error == 0 || error == ENOENT)) {
    XmlDocument previous;
    if (LoadOne(previous, path + ".bak")) {
      if (error == 0) {
        lines.push_back(file + ": " + why + "; the core would put " + file +
                        ".bak in its place");
      }
      document = previous;
      file += ".bak";
      return true;
    }
  }
  if (error == ENOENT) {
    missing = true;
    return false;
  }
  lines.push_back(file + ": " + why + "; " +
                  (error != 0 ? whenUnreadable : whenBroken));
  return false;
}

void CheckCoreFile(const std::string& folder, const CoreFileRule& rule,
                   std::vector<std::string>& lines) {
  std::string file = rule.file;
  XmlDocument document;
  bool missing = false;
  if (!Load(document, folder + "/" + file, file, rule.whenBroken,
            rule.whenUnreadable, /*backup=*/true, missing, lines)) {
    return;
  }
  const TiXmlElement& root = *document.RootElement();
  CheckAttributes(file, root, rule.rootAttributes, lines);
  std::set<std::string> seen;
  for (const TiXmlElement* child = root.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    const std::string name = child->Value();
    const ElementRule* known = nullptr;
    for (const ElementRule& r : rule.children) {
      if (name == r.name) known = &r;
    }
    if (known == nullptr) {
      lines.push_back(file + ": " + name + ": unknown element");
    } else if (!seen.insert(name).second) {
      lines.push_back(file + ": " + name +
                      ": given twice; the core reads only the first");
    } else {
      CheckAttributes(file, *child, known->attributes, lines);
    }
  }
}

// A plugin's settings file, `name` in `folder`: loaded as the core loads
// files (size and nesting limits), then judged by the plugin's own reader,
// `read`, which gives its error line ("<file>: <field>: <why>") or nothing.
// It stops at the first problem; `outcome` says what the plugin does then.
template <typename Reader>
void CheckPluginSettings(const std::string& folder, const char* name,
                         const char* outcome, Reader read,
                         std::vector<std::string>& lines) {
  std::string file = name;
  const std::string path = folder + "/" + file;
  XmlDocument document;
  bool missing = false;
  if (!Load(document, path, file, outcome, outcome, /*backup=*/false, missing,
            lines)) {
    return;
  }
  const auto result = read(path);
  if (!result.ok && !result.missing) {
    lines.push_back(result.error + "; " + outcome);
  }
}

}  // namespace

std::vector<std::string> CheckSettingsFiles(const std::string& folder) {
  std::vector<std::string> lines;
  for (const CoreFileRule& rule : CoreFiles()) {
    CheckCoreFile(folder, rule, lines);
  }
  // The bridges' and exporters' files, each by its own reader.
  CheckPluginSettings(
      folder, vzmqtt::kConfigFile, "the bridge would stay idle",
      [](const std::string& path) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        return vzmqtt::LoadBridgeConfig(path, host);
      },
      lines);
  CheckPluginSettings(folder, vzprom::kConfigFile,
                      "the exporter would stay idle",
                      &vzprom::LoadExporterConfig, lines);
  return lines;
}

}  // namespace vz

// product.xml and core.xml, read at start; core.xml written back atomically.
#include "settings/settings.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "abi/call_blocks.h"
#include "settings/statistics_document.h"
#include "xml/atomic_save.h"
#include "xml/load_with_backup.h"
#include "xml/root_element.h"
#include "xml/xml_safe_text.h"

namespace vz {

namespace {

constexpr char kProductFile[] = "product.xml";
constexpr char kCoreFile[] = "core.xml";

// The first child element `name` of the document's root, or null.
const TiXmlElement* Setting(const XmlDocument& document, const char* name) {
  // A document without a root element gives null here, so callers need only one check for both a
  // missing root and a missing setting.
  const TiXmlElement* root = document.RootElement();
  return root == nullptr ? nullptr : root->FirstChildElement(name);
}

// The core's Memory element, in the settings and the memory-status document.
TiXmlElement MemoryElement(bool throttling) {
  TiXmlElement memory("Memory");
  memory.SetAttribute("ID", static_cast<int32_t>(VZ_CORE_MODULE_ID));
  memory.SetAttribute("Throttling", throttling ? 1 : 0);
  return memory;
}

}  // namespace

Settings::Settings(PluginEventEntry entry, Logger& logger,
                   std::string builtInVersion, SaveFailures* saveFailures)
    : entry_(entry),
      logger_(logger),
      saveFailures_(saveFailures),
      coreVersion_(std::move(builtInVersion)) {}

XmlEnv Settings::LoggingEnv() const {
  return {.log = &logger_, .saveFailures = saveFailures_};
}

void Settings::Read() {
  mainThreadRole.AssertHeld();
  const XmlEnv env = LoggingEnv();
  XmlDocument document;
  // A missing or broken product.xml goes unsaid; one that is there but
  // cannot be read now would silently change the version the core reports.
  const bool productLoaded =
      LoadFileWithBackup(document, kProductFile, env, LoadLines::kFailedSteps);
  if (!productLoaded && document.fileError() != 0 &&
      document.fileError() != ENOENT) {
    env.Log(VZ_LEVEL_WARNING, std::string(kProductFile) + ": " +
                                  WhyNotLoaded(document) +
                                  "; the built-in product name and version "
                                  "apply for this start");
  }
  if (productLoaded) {
    if (const TiXmlElement* product = Setting(document, "Product")) {
      if (const char* family = product->Attribute("Family")) {
        productFamily_ = family;
      }
      if (const char* version = product->Attribute("Version")) {
        coreVersion_ = version;
      }
    }
  }
  // A core.xml that was read and does not load is moved aside before the
  // defaults are written over it; one that cannot be read now is kept and
  // not rewritten. Either with one line saying why.
  const SettingsLoad core = LoadSettingsFile(document, kCoreFile, env);
  keepCoreFile_ = core == SettingsLoad::kKept;
  if (core == SettingsLoad::kLoaded) {
    int throttling = 0;
    const TiXmlElement* memory = Setting(document, "Memory");
    if (memory != nullptr &&
        memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) {
      throttlingEnabled_ = throttling != 0;
    }
    ReadStatisticsInterval(Setting(document, "Statistics"));
  }
}

void Settings::ReadStatisticsInterval(const TiXmlElement* statistics) {
  if (statistics == nullptr) return;
  statisticsInFile_ = true;
  const char* text = statistics->Attribute("IntervalMs");
  if (text == nullptr) return;
  // Whole decimal digits only: "1e4" or "10 s" are no interval.
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end != text && *end == '\0' && errno == 0 &&
      value >= kMinStatisticsIntervalMs && value <= kMaxStatisticsIntervalMs) {
    statisticsIntervalMs_ = value;
    return;
  }
  logger_.Log(VZ_LEVEL_WARNING,
              "%s: Statistics IntervalMs \"%s\" is not a number of "
              "milliseconds from %lld to %lld; %lld applies",
              kCoreFile, XmlSafeText(text).c_str(),
              static_cast<long long>(kMinStatisticsIntervalMs),
              static_cast<long long>(kMaxStatisticsIntervalMs),
              static_cast<long long>(kStatisticsIntervalMs));
}

void Settings::WriteCore() {
  mainThreadRole.AssertHeld();
  XmlDocument document;
  BuildCoreSettings(document);
  // A settings file that cannot be written does not stop the start; the
  // save says why.
  if (!keepCoreFile_) SaveFileAtomic(document, kCoreFile, LoggingEnv());
  PublishSettings();
}

void Settings::BuildCoreSettings(TiXmlDocument& document) const {
  TiXmlElement root(kRootElement);
  root.SetAttribute("Delta", 0);
  root.InsertEndChild(MemoryElement(throttlingEnabled_));
  if (statisticsInFile_) {
    TiXmlElement statistics("Statistics");
    statistics.SetAttribute("IntervalMs",
                            std::to_string(statisticsIntervalMs_));
    root.InsertEndChild(statistics);
  }
  document.InsertEndChild(TiXmlDeclaration("", "", ""));
  document.InsertEndChild(root);
}

void Settings::PublishSettings() const {
  TiXmlDocument document;
  BuildCoreSettings(document);
  TiXmlElement product("Product");
  product.SetAttribute("Family", XmlSafeText(productFamily_));
  product.SetAttribute("Version", XmlSafeText(coreVersion_));
  document.RootElement()->InsertEndChild(product);
  PublishDocument(document, VZ_KIND_CONFIG);
}

void Settings::PublishDocument(const TiXmlDocument& document, uint32_t kinds,
                               uint32_t eventClass) const {
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  document.Accept(&printer);

  _EventParmsIn event;
  _EventParmsOut result;
  FillEventBlocks(event, result, VZ_CORE_MODULE_ID, kinds, eventClass,
                  printer.CStr(), static_cast<uint32_t>(printer.Size()));
  entry_(&event, &result);
}

void Settings::PublishMemoryStatus(bool throttling) const {
  ioThreadRole.AssertHeld();
  TiXmlElement memory = MemoryElement(throttling);
  memory.SetAttribute("Time", static_cast<int32_t>(std::time(nullptr)));
  TiXmlElement root(kRootElement);
  root.InsertEndChild(memory);
  TiXmlDocument document;
  document.InsertEndChild(TiXmlDeclaration("", "", ""));
  document.InsertEndChild(root);
  PublishDocument(document, VZ_KIND_3);
}

void Settings::PublishStatistics(const StatisticsFigures& figures) const {
  ioThreadRole.AssertHeld();
  TiXmlDocument document;
  BuildStatisticsDocument(figures, document);
  PublishDocument(document, VZ_KIND_STATUS, VZ_CLASS_STATISTICS);
}

}  // namespace vz

// plugins.xml: load and open times, failed files and the supervisor.
#include <tinyxml.h>

#include <boost/filesystem/path.hpp>

#include "core/vuzozor.h"

namespace {

constexpr int kFailedOpenCode = 79;

int32_t Signed(uint32_t value) { return static_cast<int32_t>(value); }

TiXmlElement PluginElement(int32_t id, const std::string& fileName,
                           int64_t loadTimeMs, int64_t openTimeMs,
                           int32_t openCode) {
  TiXmlElement plugin("Plugin");
  plugin.SetAttribute("ID", id);
  plugin.SetAttribute("Filename", fileName);
  plugin.SetAttribute("Opened", 1);
  plugin.SetAttribute("LoadTimeMs", static_cast<int32_t>(loadTimeMs));
  plugin.SetAttribute("OpenTimeMs", static_cast<int32_t>(openTimeMs));
  plugin.SetAttribute("OpenCode", openCode);
  return plugin;
}

}  // namespace

// REQUIRES: main thread.
void vuzozor::WritePluginReport() {
  std::string supervisorName, supervisorRelease;
  {
    std::lock_guard<std::mutex> lock(eventQueueLock);
    supervisorName = supervisorFileName;
    supervisorRelease = supervisorVersion;
  }

  TiXmlElement core("Module");
  core.SetAttribute("ID", Signed(VZ_CORE_MODULE_ID));
  core.SetAttribute("Name", "Core");
  core.SetAttribute("Version", coreVersion);
  core.InsertEndChild(PluginElement(
      Signed(VZ_CORE_MODULE_ID),
      boost::filesystem::path(exePath).filename().string(), 0, 0, 0));
  uint32_t totalLoadMs = 0;
  uint32_t totalOpenMs = 0;
  for (const PLUGININFO& plugin : plugins.MainThreadView()) {
    core.InsertEndChild(PluginElement(Signed(plugin.pluginId()), plugin.fileName,
                                      plugin.loadTimeMs, plugin.openTimeMs,
                                      plugin.openCode));
    totalLoadMs += static_cast<uint32_t>(plugin.loadTimeMs);
    totalOpenMs += static_cast<uint32_t>(plugin.openTimeMs);
  }
  if (!supervisorRelease.empty()) {
    TiXmlElement library("Library");
    library.SetAttribute("Name", "rodere");
    library.SetAttribute("Filename", supervisorName);
    library.SetAttribute("Version", supervisorRelease);
    core.InsertEndChild(library);
  }
  int32_t number = 1;
  for (const auto& [fileName, reason] : failedPlugins) {
    core.InsertEndChild(PluginElement(number++, fileName, 0, 0, kFailedOpenCode));
  }

  TiXmlElement modules("Modules");
  modules.SetAttribute("TotalLoadTimeMs", Signed(totalLoadMs));
  modules.SetAttribute("TotalOpenTimeMs", Signed(totalOpenMs));
  modules.InsertEndChild(core);
  number = 1;
  for (const auto& [fileName, reason] : failedPlugins) {
    TiXmlElement failed("Module");
    failed.SetAttribute("ID", number++);
    failed.SetAttribute("Name", fileName);
    failed.SetAttribute("Version", reason);
    modules.InsertEndChild(failed);
  }

  TiXmlElement root("kDVR");
  root.SetAttribute("Delta", 0);
  root.InsertEndChild(modules);
  TiXmlDocument document;
  document.InsertEndChild(TiXmlDeclaration("", "", ""));
  document.InsertEndChild(root);
  // An ordinary save: a report that cannot be written is not worth a stop.
  document.SaveFile("plugins.xml");
  PublishDocument(document, VZ_KIND_CONFIG);
}

// plugins.xml: load and open times, failed files and the supervisor.
#include <tinyxml.h>

#include <boost/filesystem/path.hpp>

#include "plugins/plugin_host.h"
#include "xml/atomic_save.h"
#include "xml/root_element.h"
#include "xml/xml_safe_text.h"

namespace vz {

namespace {

constexpr int kFailedOpenCode = 79;

int32_t Signed(uint32_t value) { return static_cast<int32_t>(value); }

// Appends a Plugin element to `parent`. The tree is built in place, each
// node linked into its parent as it is made: inserting finished elements
// would copy every subtree once per level.
void AddPlugin(TiXmlElement& parent, int32_t id, const std::string& fileName,
               int64_t loadTimeMs, int64_t openTimeMs, int32_t openCode) {
  auto* plugin = new TiXmlElement("Plugin");
  parent.LinkEndChild(plugin);
  plugin->SetAttribute("ID", id);
  plugin->SetAttribute("Filename", XmlSafeText(fileName));
  plugin->SetAttribute("Opened", 1);
  plugin->SetAttribute("LoadTimeMs", static_cast<int32_t>(loadTimeMs));
  plugin->SetAttribute("OpenTimeMs", static_cast<int32_t>(openTimeMs));
  plugin->SetAttribute("OpenCode", openCode);
}

}  // namespace

void PluginHost::WritePluginReport(const std::string& supervisorName,
                                   const std::string& supervisorRelease,
                                   const std::string& coreVersion) {
  XmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  auto* root = new TiXmlElement(kRootElement);
  document.LinkEndChild(root);
  root->SetAttribute("Delta", 0);
  auto* modules = new TiXmlElement("Modules");
  root->LinkEndChild(modules);
  auto* core = new TiXmlElement("Module");
  modules->LinkEndChild(core);
  core->SetAttribute("ID", Signed(VZ_CORE_MODULE_ID));
  core->SetAttribute("Name", "Core");
  core->SetAttribute("Version", XmlSafeText(coreVersion));
  AddPlugin(*core, Signed(VZ_CORE_MODULE_ID),
            boost::filesystem::path(exePath_).filename().string(), 0, 0, 0);
  uint32_t totalLoadMs = 0;
  uint32_t totalOpenMs = 0;
  for (const PLUGININFO& plugin : plugins_.MainThreadView()) {
    AddPlugin(*core, Signed(plugin.pluginId()), plugin.fileName,
              plugin.loadTimeMs, plugin.openTimeMs, plugin.openCode);
    totalLoadMs += static_cast<uint32_t>(plugin.loadTimeMs);
    totalOpenMs += static_cast<uint32_t>(plugin.openTimeMs);
  }
  if (!supervisorRelease.empty()) {
    auto* library = new TiXmlElement("Library");
    core->LinkEndChild(library);
    library->SetAttribute("Name", "rodere");
    library->SetAttribute("Filename", XmlSafeText(supervisorName));
    library->SetAttribute("Version", XmlSafeText(supervisorRelease));
  }
  int32_t number = 1;
  for (const auto& [fileName, reason] : failedPlugins_) {
    AddPlugin(*core, number++, fileName, 0, 0, kFailedOpenCode);
  }
  // The totals are known only now; attributes print in the order set.
  modules->SetAttribute("TotalLoadTimeMs", Signed(totalLoadMs));
  modules->SetAttribute("TotalOpenTimeMs", Signed(totalOpenMs));
  number = 1;
  for (const auto& [fileName, reason] : failedPlugins_) {
    auto* failed = new TiXmlElement("Module");
    modules->LinkEndChild(failed);
    failed->SetAttribute("ID", number++);
    failed->SetAttribute("Name", XmlSafeText(fileName));
    failed->SetAttribute("Version", XmlSafeText(reason));
  }

  // Replaced whole or not at all, like core.xml: a full disk leaves the last
  // report as it was. A report that cannot be written is not worth a stop;
  // the save says why. A FIFO or a directory in its place is left alone.
  SaveFileAtomic(document, reportPath_,
                 {.log = &logger_, .saveFailures = saveFailures_});
  publish_(document, VZ_KIND_CONFIG);
}

}  // namespace vz

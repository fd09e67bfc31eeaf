// product.xml and core.xml, read at start; core.xml written back atomically.
#include <tinyxml.h>

#include "core/vuzozor.h"
#include "log/log_message.h"
#include "xml/atomic_save.h"
#include "xml/load_with_backup.h"

namespace {

constexpr char kProductFile[] = "product.xml";
constexpr char kCoreFile[] = "core.xml";

// The first child element `name` of the document's root, or null.
const TiXmlElement* Setting(const XmlDocument& document, const char* name) {
  const TiXmlElement* root = document.RootElement();
  return root == nullptr ? nullptr : root->FirstChildElement(name);
}

}  // namespace

// REQUIRES: main thread, before any other thread exists.
void vuzozor::ReadSettings() {
  XmlDocument document;
  if (LoadFileWithBackup(document, kProductFile)) {
    if (const TiXmlElement* product = Setting(document, "Product")) {
      if (const char* family = product->Attribute("Family")) {
        productFamily = family;
      }
      if (const char* version = product->Attribute("Version")) {
        coreVersion = version;
      }
    }
  }
  // A core.xml that does not load is moved aside before the defaults are
  // written over it, with one line saying why.
  const XmlEnv env{.log = [](int32_t level, const char* text) {
    CORE_LOG(level, "%s", text);
  }};
  const SettingsLoad core = LoadSettingsFile(document, kCoreFile, env);
  keepCoreFile = core == SettingsLoad::kKept;
  if (core == SettingsLoad::kLoaded) {
    int throttling = 0;
    const TiXmlElement* memory = Setting(document, "Memory");
    if (memory != nullptr &&
        memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) {
      throttlingEnabled = throttling != 0;
    }
  }
}

// REQUIRES: main thread.
void vuzozor::WriteCoreSettings() {
  TiXmlElement memory("Memory");
  memory.SetAttribute("ID", static_cast<int32_t>(VZ_CORE_MODULE_ID));
  memory.SetAttribute("Throttling", throttlingEnabled ? 1 : 0);
  TiXmlElement root("kDVR");
  root.SetAttribute("Delta", 0);
  root.InsertEndChild(memory);
  XmlDocument document;
  document.InsertEndChild(TiXmlDeclaration("", "", ""));
  TiXmlNode* settings = document.InsertEndChild(root);

  // A settings file that cannot be written does not stop the start.
  if (!keepCoreFile) SaveFileAtomic(document, kCoreFile);

  TiXmlElement product("Product");
  product.SetAttribute("Family", productFamily);
  product.SetAttribute("Version", coreVersion);
  settings->InsertEndChild(product);
  PublishDocument(document, VZ_KIND_CONFIG);
}

#include "xml/load_with_backup.h"

#include <vuzozor/plugin_api.h>
#include "xml/save_file_names.h"

namespace {

// A failed load gets a fresh error: the library keeps an older one when a
// file cannot be opened.
bool Load(XmlDocument& document, const std::string& path) {
  document.ClearError();
  return document.LoadFile(path);
}

std::string WhyNotLoaded(const XmlDocument& document) {
  std::string why = document.ErrorDesc();
  if (document.ErrorRow() > 0) {
    why += " (line " + std::to_string(document.ErrorRow()) + ", column " +
           std::to_string(document.ErrorCol()) + ")";
  }
  return why;
}

}  // namespace

bool LoadFileWithBackup(XmlDocument& document, const std::string& name,
                        const XmlEnv& env) {
  const std::string backup = BackupFileName(name);
  if (Load(document, name)) {
    env.files->Unlink(backup.c_str());
    return true;
  }
  const std::string target_failure = name + ": " + WhyNotLoaded(document);
  if (!Load(document, backup)) {
    env.Log(VZ_LEVEL_WARNING,
            target_failure + "; " + backup + ": " + WhyNotLoaded(document));
    return false;
  }
  env.files->Unlink(name.c_str());
  env.files->Rename(backup.c_str(), name.c_str());
  env.Log(VZ_LEVEL_WARNING, target_failure + "; restored from " + backup);
  return true;
}

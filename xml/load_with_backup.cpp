/*
 * Loads an XML document from its file or, when that fails, from the backup beside it, and then
 * puts the surviving copy under the file's own name. Both entry points go through one recovery
 * routine, which hands back the target's failure separately because loading the backup overwrites
 * the document's error state. The settings loader runs that routine without a log function, then
 * uses stat and rename to decide what becomes of a file that yielded nothing.
 */
#include "xml/load_with_backup.h"

#include <sys/stat.h>
#include <vuzozor/plugin_api.h>

#include <cerrno>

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

// LoadFileWithBackup, giving the target's failure in *target_failure.
bool Recover(XmlDocument& document, const std::string& name, const XmlEnv& env,
             std::string* target_failure) {
  const std::string backup = BackupFileName(name);
  if (Load(document, name)) {
    // Once the target has loaded, a leftover backup is stale: a later failed load could bring its
    // older content back. The result is ignored, so having no backup is fine.
    env.files->Unlink(backup.c_str());
    return true;
  }
  *target_failure = WhyNotLoaded(document);
  if (!Load(document, backup)) {
    env.Log(VZ_LEVEL_WARNING, name + ": " + *target_failure + "; " + backup +
                                  ": " + WhyNotLoaded(document));
    return false;
  }
  env.files->Unlink(name.c_str());
  env.files->Rename(backup.c_str(), name.c_str());
  env.Log(VZ_LEVEL_WARNING,
          name + ": " + *target_failure + "; restored from " + backup);
  return true;
}

}  // namespace

bool LoadFileWithBackup(XmlDocument& document, const std::string& name,
                        const XmlEnv& env) {
  std::string target_failure;
  return Recover(document, name, env, &target_failure);
}

SettingsLoad LoadSettingsFile(XmlDocument& document, const std::string& name,
                              const XmlEnv& env) {
  std::string why;
  if (Recover(document, name, {.files = env.files}, &why)) {
    if (document.RootElement() != nullptr) return SettingsLoad::kLoaded;
    // At this point `why` is empty if the target itself loaded, or holds the target's error if the
    // backup did; neither describes a document without elements.
    why = "no element";
  }
  struct stat status;
  if (env.files->Stat(name.c_str(), &status) != 0) {
    // A missing target whose backup does not parse also ends here, without a log line.
    if (errno == ENOENT) return SettingsLoad::kAbsent;
    env.Log(VZ_LEVEL_WARNING, name + ": " + why +
                                  "; left in place, stat error " +
                                  std::to_string(errno));
    return SettingsLoad::kKept;
  }
  if (!S_ISREG(status.st_mode)) {
    env.Log(VZ_LEVEL_WARNING,
            name + ": " + why + "; left in place, not a regular file");
    return SettingsLoad::kKept;
  }
  const std::string aside = SetAsideFileName(name);
  if (env.files->Rename(name.c_str(), aside.c_str()) != 0) {
    env.Log(VZ_LEVEL_WARNING, name + ": " + why +
                                  "; left in place, cannot move it to " +
                                  aside + ": error " + std::to_string(errno));
    return SettingsLoad::kKept;
  }
  env.Log(VZ_LEVEL_WARNING, name + ": " + why + "; moved to " + aside);
  return SettingsLoad::kSetAside;
}

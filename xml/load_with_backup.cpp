#include "xml/load_with_backup.h"

#include <sys/stat.h>
#include <vuzozor/plugin_api.h>

#include <cerrno>

#include "base/error_text.h"
#include "xml/save_file_names.h"

namespace vz {

namespace {

// A failed load gets a fresh error: the library keeps an older one when a
// file cannot be opened.
bool Load(XmlDocument& document, const std::string& path, const XmlEnv& env) {
  document.ClearError();
  return document.LoadFileWith(*env.files, path);
}

// A file that is there, or may be, but could not be read now: nothing can
// be said of its content, so it must be neither replaced nor moved.
bool Unreadable(const XmlDocument& document) {
  return document.fileError() != 0 && document.fileError() != ENOENT;
}

// What Recover found.
struct Attempt {
  bool loaded = false;
  std::string target_failure;  // why the target did not load
  // Why the target or the backup could not be read ("<file>: <why>"), empty
  // when each was read whole or is not there.
  std::string unreadable;
};

void LogFailedStep(const XmlEnv& env, const std::string& name,
                   const std::string& step, int error) {
  env.Log(VZ_LEVEL_WARNING,
          name + ": cannot " + step + ": " + ErrorText(error));
}

// LoadFileWithBackup, saying what it found. The backup stands in only for a
// target that is not there or was read whole and did not parse; a backup
// that took its place is moved to the target's name.
// With `quiet`, only the failed steps are logged, not what was found.
Attempt Recover(XmlDocument& document, const std::string& name,
                const XmlEnv& env, bool quiet) {
  const XmlEnv summary{.files = env.files, .log = quiet ? nullptr : env.log};
  const std::string backup = BackupFileName(name);
  Attempt attempt;
  if (Load(document, name, env)) {
    if (const int error = RemoveFile(*env.files, backup.c_str())) {
      LogFailedStep(env, name, "delete " + backup, error);
    }
    attempt.loaded = true;
    return attempt;
  }
  attempt.target_failure = WhyNotLoaded(document);
  if (Unreadable(document)) {
    attempt.unreadable = name + ": " + attempt.target_failure;
    summary.Log(VZ_LEVEL_WARNING, attempt.unreadable + "; " + backup +
                                      " not tried, no file moved");
    return attempt;
  }
  const bool target_there = document.fileError() != ENOENT;
  if (!Load(document, backup, env)) {
    if (Unreadable(document)) {
      attempt.unreadable = backup + ": " + WhyNotLoaded(document);
    }
    summary.Log(VZ_LEVEL_WARNING, name + ": " + attempt.target_failure + "; " +
                                      backup + ": " + WhyNotLoaded(document));
    return attempt;
  }
  if (target_there) {
    if (const int error = RemoveFile(*env.files, name.c_str())) {
      LogFailedStep(env, name, "delete it", error);
    }
  }
  if (env.files->Rename(backup.c_str(), name.c_str()) != 0) {
    LogFailedStep(env, name, "rename " + backup + " to " + name, errno);
  }
  summary.Log(VZ_LEVEL_WARNING, name + ": " + attempt.target_failure +
                                    "; restored from " + backup);
  attempt.loaded = true;
  return attempt;
}

}  // namespace

std::string WhyNotLoaded(const XmlDocument& document) {
  std::string why = document.ErrorDesc();
  if (document.fileError() != 0) why += ": " + ErrorText(document.fileError());
  if (document.ErrorRow() > 0) {
    why += " (line " + std::to_string(document.ErrorRow()) + ", column " +
           std::to_string(document.ErrorCol()) + ")";
  }
  return why;
}

bool LoadFileWithBackup(XmlDocument& document, const std::string& name,
                        const XmlEnv& env, LoadLines lines) {
  return Recover(document, name, env, lines == LoadLines::kFailedSteps).loaded;
}

SettingsLoad LoadSettingsFile(XmlDocument& document, const std::string& name,
                              const XmlEnv& env) {
  const Attempt attempt = Recover(document, name, env, true);
  std::string why = attempt.target_failure;
  if (attempt.loaded) {
    if (document.RootElement() != nullptr) return SettingsLoad::kLoaded;
    why = "no element";
  }
  if (!attempt.unreadable.empty()) {
    env.Log(VZ_LEVEL_WARNING, attempt.unreadable +
                                  "; left in place and not rewritten, the "
                                  "defaults apply for this start");
    return SettingsLoad::kKept;
  }
  struct stat status;
  if (env.files->Stat(name.c_str(), &status) != 0) {
    if (errno == ENOENT) return SettingsLoad::kAbsent;
    env.Log(VZ_LEVEL_WARNING, name + ": " + why +
                                  "; left in place, stat error " +
                                  ErrorNumberAndText(errno));
    return SettingsLoad::kKept;
  }
  if (!S_ISREG(status.st_mode)) {
    env.Log(VZ_LEVEL_WARNING,
            name + ": " + why + "; left in place, not a regular file");
    return SettingsLoad::kKept;
  }
  const std::string aside = SetAsideFileName(name);
  if (env.files->Rename(name.c_str(), aside.c_str()) != 0) {
    env.Log(VZ_LEVEL_WARNING,
            name + ": " + why + "; left in place, cannot move it to " + aside +
                ": error " + ErrorNumberAndText(errno));
    return SettingsLoad::kKept;
  }
  env.Log(VZ_LEVEL_WARNING, name + ": " + why + "; moved to " + aside);
  return SettingsLoad::kSetAside;
}

}  // namespace vz

#include "plugins/plugin_file_trust.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace vz {

namespace {

std::string SystemText(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

// One file or folder: `what` is "the file" or "the folder".
void CheckStatus(const std::string& named, const struct stat& status,
                 std::vector<PluginFileFinding>& findings) {
  if (status.st_mode & S_IWOTH) {
    findings.push_back({true, named + " is writable by every user"});
  }
  if (status.st_mode & S_IWGRP) {
    findings.push_back({false, named + " is writable by its group (gid " +
                                   std::to_string(status.st_gid) + ")"});
  }
  if (status.st_uid != 0) {
    findings.push_back({false, named + " is owned by user " +
                                   std::to_string(status.st_uid) +
                                   ", not root"});
  }
}

void CheckOne(const char* what, const std::string& path,
              std::vector<PluginFileFinding>& findings) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    findings.push_back({true, std::string(what) + " " + path +
                                  " cannot be examined: " + SystemText(errno)});
    return;
  }
  CheckStatus(std::string(what) + " " + path, status, findings);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<PluginFileFinding> CheckPluginFileTrust(
    const std::string& path, const std::string& folder,
    PluginFolderFindings* seen) {
  std::vector<PluginFileFinding> findings;
  // One look at the entry itself: unless it is a link, it is the file.
  struct stat entry;
  const bool looked = ::lstat(path.c_str(), &entry) == 0;
  const bool isLink = looked && S_ISLNK(entry.st_mode);
  if (!looked || isLink) {
    CheckOne("the file", path, findings);
  } else {
    CheckStatus("the file " + path, entry, findings);
  }
  if (seen == nullptr) {
    CheckOne("the folder", folder, findings);
  } else {
    if (!seen->looked || seen->folder != folder) {
      seen->findings.clear();
      CheckOne("the folder", folder, seen->findings);
      seen->folder = folder;
      seen->looked = true;
    }
    findings.insert(findings.end(), seen->findings.begin(),
                    seen->findings.end());
  }
  if (isLink) {
    const std::unique_ptr<char, decltype(&free)> target(
        ::realpath(path.c_str(), nullptr), &free);
    if (target == nullptr) {
      findings.push_back({true, "the link " + path + " cannot be followed: " +
                                    SystemText(errno)});
    } else {
      const std::unique_ptr<char, decltype(&free)> canonical(
          ::realpath(folder.c_str(), nullptr), &free);
      const std::string target_folder = FolderOf(target.get());
      if (canonical == nullptr || target_folder != canonical.get()) {
        CheckOne("the folder", target_folder, findings);
      }
    }
  }
  return findings;
}

std::string JoinFindings(const std::vector<PluginFileFinding>& findings,
                         bool refusals) {
  std::string joined;
  for (const PluginFileFinding& finding : findings) {
    if (finding.refuse != refusals) continue;
    if (!joined.empty()) joined += "; ";
    joined += finding.text;
  }
  return joined;
}

}  // namespace vz

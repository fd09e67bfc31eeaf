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
void CheckOne(const char* what, const std::string& path,
              std::vector<PluginFileFinding>& findings) {
  const std::string named = std::string(what) + " " + path;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    findings.push_back(
        {true, named + " cannot be examined: " + SystemText(errno)});
    return;
  }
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

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<PluginFileFinding> CheckPluginFileTrust(const std::string& path,
                                                    const std::string& folder) {
  std::vector<PluginFileFinding> findings;
  CheckOne("the file", path, findings);
  CheckOne("the folder", folder, findings);
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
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

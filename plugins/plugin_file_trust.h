// Whether a plugin file could have been changed by someone other than root:
// a core running as root maps it into a process with every privilege, so a
// file or folder that another user can write hands that user root. Shared
// by the core's loader and the inspector, so that both judge a file alike.
#ifndef VZ_PLUGINS_PLUGIN_FILE_TRUST_H_
#define VZ_PLUGINS_PLUGIN_FILE_TRUST_H_

#include <string>
#include <vector>

namespace vz {

struct PluginFileFinding {
  // True: the core refuses the file; false: it loads it with a warning.
  bool refuse;
  // "the folder /opt/x/plugins is writable by every user"
  std::string text;
};

// What a core with effective user 0 makes of the plugin file `path` that it
// found in `folder`. Looked at: the file itself (links followed), `folder`,
// and, when `path` is a symbolic link, the folder that holds the file it
// leads to (the folders above them are the installation's, and not
// examined). Each of those
//   that is writable by every user, or cannot be examined: refused;
//   that is writable by its group, or owned by a user other than root:
//   loaded with a warning.
// Empty when there is nothing to say. Any thread; only reads the file
// system.
//
// A loader that checks every file of a folder in one pass passes the same
// `seen` for all of them: the folder is then looked at once, for the first
// file, and its findings are repeated for each file after it.
struct PluginFolderFindings {
  bool looked = false;
  std::string folder;
  std::vector<PluginFileFinding> findings;
};
std::vector<PluginFileFinding> CheckPluginFileTrust(
    const std::string& path, const std::string& folder,
    PluginFolderFindings* seen = nullptr);

// The texts of the refusals (or of the warnings) among `findings`, joined
// with "; "; empty when there are none of that kind.
std::string JoinFindings(const std::vector<PluginFileFinding>& findings,
                         bool refusals);

}  // namespace vz

#endif  // VZ_PLUGINS_PLUGIN_FILE_TRUST_H_

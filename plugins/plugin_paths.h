// The rules that turn plugin directories into an ordered list of files.
#ifndef VZ_PLUGINS_PLUGIN_PATHS_H_
#define VZ_PLUGINS_PLUGIN_PATHS_H_

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

namespace vz {

// Appends the regular files (links followed) of one directory level whose
// extension is exactly `extension`. Silent about errors.
void ScanPluginDirectory(const boost::filesystem::path& directory,
                         const std::string& extension,
                         std::vector<boost::filesystem::path>& list);

// Load order: paths containing "qorlan" first, then component-wise byte order.
bool PluginLoadsBefore(const boost::filesystem::path& a,
                       const boost::filesystem::path& b);

// Puts `paths` in load order, as std::stable_sort with PluginLoadsBefore
// does, with each path taken apart once rather than once a comparison.
void SortForLoading(std::vector<boost::filesystem::path>& paths);

// The file's stem with A-Z lowered: "Camera.Driver.so" -> "camera.driver".
std::string PluginShortName(const boost::filesystem::path& path);

}  // namespace vz

#endif  // VZ_PLUGINS_PLUGIN_PATHS_H_

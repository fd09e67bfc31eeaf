#include "plugins/plugin_paths.h"

#include <dirent.h>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

void ScanPluginDirectory(const fs::path& directory,
                         const std::string& extension,
                         std::vector<fs::path>& list) {
  boost::system::error_code error;
  if (!fs::is_directory(fs::status(directory, error)) || error) return;
  DIR* const folder = ::opendir(directory.c_str());
  if (folder == nullptr) return;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = directory / name;
    // The entry's type as the directory read gave it: a look at the file
    // itself only for a link, or where the file system does not say.
    if (entry->d_type != DT_REG) {
      boost::system::error_code entryError;
      const fs::file_status status = fs::status(path, entryError);
      if (entryError || !fs::is_regular_file(status)) continue;
    }
    if (path.filename().extension().string() != extension) continue;
    list.push_back(std::move(path));
  }
  ::closedir(folder);
}

bool PluginLoadsBefore(const fs::path& a, const fs::path& b) {
  static constexpr const char kFirst[] = "qorlan";
  const bool aFirst = a.string().find(kFirst) != std::string::npos;
  const bool bFirst = b.string().find(kFirst) != std::string::npos;
  if (aFirst != bFirst) return aFirst;
  if (aFirst) return false;
  return a.compare(b) < 0;
}

std::string PluginShortName(const fs::path& path) {
  std::string name = path.filename().stem().string();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

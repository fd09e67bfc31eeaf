#include "plugins/plugin_paths.h"

#include <dirent.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>

namespace vz {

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

namespace {

constexpr const char kFirst[] = "qorlan";

bool LoadsFirst(const fs::path& path) {
  return path.string().find(kFirst) != std::string::npos;
}

}  // namespace

bool PluginLoadsBefore(const fs::path& a, const fs::path& b) {
  const bool aFirst = LoadsFirst(a);
  const bool bFirst = LoadsFirst(b);
  if (aFirst != bFirst) return aFirst;
  if (aFirst) return false;
  return a.compare(b) < 0;
}

void SortForLoading(std::vector<fs::path>& paths) {
  // Path comparison walks both paths element by element, each step making
  // a path of the element: at a thousand plugins, milliseconds of sorting.
  // The elements are taken out once here and compared as strings, which is
  // what that walk compares.
  struct Key {
    bool first;
    std::vector<std::string> elements;
    std::size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Key key{LoadsFirst(paths[i]), {}, i};
    for (const fs::path& element : paths[i]) {
      key.elements.push_back(element.string());
    }
    keys.push_back(std::move(key));
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.first != b.first) return a.first;
    if (a.first) return false;
    return std::lexicographical_compare(a.elements.begin(), a.elements.end(),
                                        b.elements.begin(), b.elements.end());
  });
  std::vector<fs::path> sorted;
  sorted.reserve(paths.size());
  for (const Key& key : keys) sorted.push_back(std::move(paths[key.at]));
  paths = std::move(sorted);
}

std::string PluginShortName(const fs::path& path) {
  std::string name = path.filename().stem().string();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace vz

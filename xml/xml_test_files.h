// Real files in a private temporary directory, for the tests of this folder.
#ifndef VZ_XML_XML_TEST_FILES_H_
#define VZ_XML_XML_TEST_FILES_H_

#include <stdlib.h>
#include <tinyxml.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "xml/xml_env.h"

namespace vz {

namespace xmltest {

// A fresh directory under the system's temporary directory, removed with
// everything in it at destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "xml_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// The indented print that a save writes.
inline std::string Print(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  document.Accept(&printer);
  return printer.Str();
}

// Keeps the level and text of every line logged through Function().
struct LogRecorder : LogSink {
  std::vector<std::pair<int32_t, std::string>> lines;

  void Write(uint32_t, int32_t level, const char* text) override {
    lines.emplace_back(level, text);
  }
  Logger* Function() { return &logger; }

  Logger logger{*this};
};

}  // namespace xmltest

}  // namespace vz

#endif  // VZ_XML_XML_TEST_FILES_H_

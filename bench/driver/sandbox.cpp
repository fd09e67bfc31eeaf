#include "bench/driver/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vzbench {

void CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error)
    throw std::runtime_error("cannot copy " + from + ": " + error.message());
}

Sandbox::Sandbox(const std::string& coreBinary) {
  std::string pattern = (fs::temp_directory_path() / "vzbench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* dir : {"bin/plugins", "bin/protected-plugins", "work"}) {
    fs::create_directories(root_ + "/" + dir);
  }
  CopyFile(coreBinary, binary());
}

Sandbox::~Sandbox() {
  // Kept for profilers, which read the core's symbols after the run.
  if (std::getenv("VZBENCH_KEEP_SANDBOX") != nullptr) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void Sandbox::SetPlugins(
    const std::vector<std::pair<std::string, std::string>>& plugins) {
  for (const fs::directory_entry& entry :
       fs::directory_iterator(pluginsDir())) {
    fs::remove_all(entry.path());
  }
  for (const auto& [source, name] : plugins)
    CopyFile(source, pluginsDir() + "/" + name);
}

void Sandbox::AddPatchedPlugin(const std::string& from, const std::string& name,
                               const std::string& marker,
                               const std::string& patch) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  const size_t at = bytes.find(marker);
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + from);
  if (at == std::string::npos ||
      at + marker.size() + patch.size() > bytes.size()) {
    throw std::runtime_error("no marker in " + from);
  }
  bytes.replace(at + marker.size(), patch.size(), patch);
  std::ofstream out(pluginsDir() + "/" + name,
                    std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write plugin " + name);
}

}  // namespace vzbench

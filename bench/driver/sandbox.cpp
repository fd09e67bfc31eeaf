/*
 * Fills the plugin directory of a throw-away core installation. SetPlugins starts from an empty
 * directory, so it has to run before AddTinyPlugins or AddPatchedPlugin, whose files it would
 * delete. The numbered copies all come from one binary, patched in memory and written out under a
 * new name.
 */
#include "bench/driver/sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vzbench {

Sandbox::Sandbox(const std::string& coreBinary)
    : CoreInstall(coreBinary, "vzbench",
                  std::getenv("VZBENCH_KEEP_SANDBOX") != nullptr) {}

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
  // A file that did not open is reported as unreadable, not as one without the marker.
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + from);
  if (at == std::string::npos ||
      at + marker.size() + patch.size() > bytes.size()) {
    throw std::runtime_error("no marker in " + from);
  }
  // Overwrites as many bytes as it inserts. The file keeps its length, so offsets inside the
  // library stay valid; the check above keeps the patch within the file.
  bytes.replace(at + marker.size(), patch.size(), patch);
  std::ofstream out(pluginsDir() + "/" + name,
                    std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write plugin " + name);
}

std::string NumberedPlugin(const char* prefix, int n, int digits) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%0*d.so", prefix, digits, n);
  return name;
}

void Sandbox::AddTinyPlugins(const std::string& tiny, int from, int to) {
  // `to` is exclusive, so 2047 still gives 2046 as the highest number. RunIpcCase passes 1 and n:
  // for n = 3 that makes t0001.so and t0002.so, and the channel plugin is the third.
  if (from < 0 || to > 2047)
    throw std::runtime_error("tiny plugin numbers run from 0 to 2046");
  for (int i = from; i < to; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", i);
    AddPatchedPlugin(tiny, NumberedPlugin("t", i, 4),
                     "VZBENCH-PLUGIN-NUMBER:", number);
  }
}

}  // namespace vzbench

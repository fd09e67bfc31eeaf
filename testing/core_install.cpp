/*
 * Lays out a temporary tree with a copy of the core binary, reads and writes files in it and
 * removes it again unless it is to be kept; root_ is set first because the getters and the file
 * methods derive their paths from it.
 */
#include "testing/core_install.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vz::vztest {

namespace fs = std::filesystem;

void CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) {
    throw std::runtime_error("cannot copy " + from + ": " + error.message());
  }
}

CoreInstall::CoreInstall(const std::string& coreBinary,
                         const std::string& prefix, bool keep)
    : keep_(keep) {
  std::string pattern =
      (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the X's inside pattern itself, so afterwards pattern holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = pattern;
  // Creating bin/plugins also creates bin/, which the copy of the binary below needs.
  for (const std::string& dir : {pluginsDir(), protectedDir(), workDir()}) {
    fs::create_directories(dir);
  }
  CopyFile(coreBinary, binary());
  // Sets mode 0755, whatever mode the source had.
  fs::permissions(binary(), fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
}

CoreInstall::~CoreInstall() {
  if (keep_) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void CoreInstall::WriteFile(const std::string& path,
                            const std::string& text) const {
  std::string full = path.empty() || path[0] == '/' ? path : root_ + "/" + path;
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + full);
}

std::string CoreInstall::ReadFile(const std::string& path) const {
  std::string full = path.empty() || path[0] == '/' ? path : root_ + "/" + path;
  std::ifstream in(full, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vz::vztest

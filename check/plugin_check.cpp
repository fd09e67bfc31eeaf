#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstring>

#include "base/error_text.h"
#include "check/check.h"
#include "plugins/plugin_file_trust.h"
#include "plugins/plugin_paths.h"

namespace vz {

namespace {

namespace fs = boost::filesystem;

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#else
#error "the machine of this build is not known to the plugin check"
#endif
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// Empty when `path` starts as a shared object the dynamic linker of this
// core would take; else why not.
std::string CheckElfHeader(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "cannot open it: " + ErrorText(errno);
  ElfW(Ehdr) header{};
  const ssize_t got = pread(fd, &header, sizeof header, 0);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return "not an ELF file: the core cannot load it";
  }
  if (header.e_ident[EI_CLASS] != kClass) {
    return std::string("a ") +
           (header.e_ident[EI_CLASS] == ELFCLASS64 ? "64" : "32") +
           "-bit file: this " + (kClass == ELFCLASS64 ? "64" : "32") +
           "-bit core cannot load it";
  }
  if (header.e_type != ET_DYN) {
    return "not a shared object: the core cannot load it";
  }
  if (header.e_machine != kMachine) {
    return "built for another machine (ELF machine " +
           std::to_string(header.e_machine) + "): the core cannot load it";
  }
  return "";
}

}  // namespace

std::vector<std::string> CheckPluginFiles(const std::string& home) {
  std::vector<std::string> lines;
  const bool asRoot = geteuid() == 0;
  for (const char* name : {"plugins", "protected-plugins"}) {
    const fs::path folder = fs::path(home) / name;
    std::vector<fs::path> files;
    ScanPluginDirectory(folder, ".so", files);
    std::stable_sort(files.begin(), files.end(), PluginLoadsBefore);
    for (const fs::path& file : files) {
      const std::string path = file.string();
      if (asRoot) {
        for (const PluginFileFinding& finding :
             CheckPluginFileTrust(path, folder.string())) {
          lines.push_back(path + ": " + finding.text +
                          (finding.refuse
                               ? ": a core running as root refuses it"
                               : ": a core running as root loads it with a "
                                 "warning"));
        }
      }
      const std::string header = CheckElfHeader(path);
      if (!header.empty()) lines.push_back(path + ": " + header);
    }
  }
  return lines;
}

}  // namespace vz

#include "core/command_line.h"

#include <fcntl.h>

#include <climits>
#include <cstring>

namespace {

// A descriptor number: decimal digits only, no sign, at most INT_MAX.
bool ParseDescriptor(const char* text, int& fd) {
  if (*text == '\0') return false;
  long long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > INT_MAX) return false;
  }
  fd = static_cast<int>(value);
  return true;
}

}  // namespace

bool DescriptorIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

CommandLine ParseCommandLine(int argc, const char* const* argv,
                             bool (*isOpen)(int)) {
  CommandLine result;
  std::string unknown;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* arg = argv[i];
    if (arg[1] == 'h' || std::strcmp(arg, "--help") == 0) {
      result.action = CommandLine::Action::kHelp;
      return result;
    }
    if (std::strcmp(arg, "--version") == 0) {
      result.action = CommandLine::Action::kVersion;
      return result;
    }
    if (unknown.empty()) unknown = arg;
  }
  if (!unknown.empty()) {
    result.action = CommandLine::Action::kRefuse;
    result.error = "unknown option '" + unknown + "'";
    return result;
  }
  if (i == argc) return result;
  int fd = -1;
  if (!ParseDescriptor(argv[i], fd)) {
    result.action = CommandLine::Action::kRefuse;
    result.error = std::string("'") + argv[i] + "' is not a descriptor number";
  } else if (!isOpen(fd)) {
    result.action = CommandLine::Action::kRefuse;
    result.error = "descriptor " + std::to_string(fd) + " is not open";
  } else {
    result.pipeFd = fd;
  }
  return result;
}

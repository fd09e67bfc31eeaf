#include "core/command_line.h"

#include <fcntl.h>

#include <climits>
#include <cstring>

namespace vz {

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
  bool check = false;
  const char* print = nullptr;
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
    if (std::strcmp(arg, "--check") == 0) {
      check = true;
      continue;
    }
    if (std::strcmp(arg, "--print") == 0 && i + 1 < argc) {
      print = argv[++i];
      continue;
    }
    if (unknown.empty()) unknown = arg;
  }
  if (!unknown.empty()) {
    result.action = CommandLine::Action::kRefuse;
    result.error = std::strcmp(unknown.c_str(), "--print") == 0
                       ? "--print needs a file"
                       : "unknown option '" + unknown + "'";
    return result;
  }
  if (print != nullptr && !check) {
    result.action = CommandLine::Action::kRefuse;
    result.error = "--print goes with --check";
    return result;
  }
  if (check) {
    if (i < argc) {
      result.action = CommandLine::Action::kRefuse;
      result.error = std::string("--check takes no pipe: '") + argv[i] + "'";
    } else if (print != nullptr) {
      result.action = CommandLine::Action::kPrint;
      result.printFile = print;
    } else {
      result.action = CommandLine::Action::kCheck;
    }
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

}  // namespace vz

/*
 * Makes one pass that stops at a help request or the first argument without a dash, an empty one
 * included.
 */
#include "core/command_line.h"

#include <cstdlib>

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      result.pipeFd = static_cast<int>(std::strtol(arg, nullptr, 10));
      break;
    }
    if (arg[1] == 'h') {
      result.helpRequested = true;
      break;
    }
  }
  return result;
}

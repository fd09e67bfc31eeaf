// rodere's command line.
#ifndef VZ_TOOLS_RODERE_OPTIONS_H_
#define VZ_TOOLS_RODERE_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/version.h"

namespace rodere {

// A packet to send to the core: the header's length word is computed.
struct Packet {
  uint32_t type = 0;
  uint32_t target = 0;
  std::string payload;
};

// What --restart-limit and --restart-window accept: the record of restart
// times within the window holds up to the limit's number of entries.
constexpr long kMostRestartLimit = 1000;
constexpr long kLongestRestartWindowSeconds = 7 * 24 * 3600;

struct Options {
  // The program that runs the core and its own arguments: the core itself,
  // or a debugger or checker followed by the core's path. The core's
  // arguments and the pipe's number are appended.
  std::vector<std::string> core;
  std::string name;
  // The build's version (project(VERSION) of the top CMakeLists.txt).
  std::string version = VZ_VERSION_TEXT;
  bool identity = true;
  std::vector<Packet> packets;
  long delayMs = 0;
  double stopAfter = -1;
  double closeAfter = -1;
  bool quiet = false;
  bool whole = false;
  // Start the core again after an exit no stop asked for; give up past
  // `restartLimit` restarts within `restartWindowSeconds`.
  bool restart = false;
  int restartLimit = 5;
  long restartWindowSeconds = 600;
  std::vector<std::string> coreArgs;
};

// Parses argv; prints the usage and exits on --help and on a usage error.
Options ParseOptions(int argc, char** argv);

// Splits `text` into words as a shell would, without expanding anything:
// blanks separate words, '...' keeps everything literally, "..." keeps all
// but \" and \\, and a backslash outside quotes keeps the next character.
// False, with `error` set, for an unclosed quote or a trailing backslash.
bool SplitWords(const std::string& text, std::vector<std::string>& words,
                std::string& error);

}  // namespace rodere

#endif  // VZ_TOOLS_RODERE_OPTIONS_H_

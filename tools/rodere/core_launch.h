// Starts the core as rodere's child.
#ifndef VZ_TOOLS_RODERE_CORE_LAUNCH_H_
#define VZ_TOOLS_RODERE_CORE_LAUNCH_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace rodere {

struct LaunchedCore {
  pid_t pid = -1;
  // Master side of the core's own pseudo-terminal (non-blocking, close on
  // exec), or -1 when the core writes to rodere's standard output directly.
  int console = -1;
};

// Runs `command` (looked up in PATH when it has no slash) with the number of
// `pipeEnd` appended. The child gets `pipeEnd` and standard input, output
// and error and no other descriptor; no signal is blocked in it; it stays
// in rodere's process group, so a terminal's Ctrl-C reaches it too. With
// `ownTerminal`, its standard output is a new pseudo-terminal that does not
// turn line feeds into CR LF, which rodere then reads. Returns pid -1, after
// printing why, when the child could not be started; a failed exec makes
// the child print why and exit with 127.
LaunchedCore LaunchCore(std::vector<std::string> command, int pipeEnd,
                        bool ownTerminal);

}  // namespace rodere

#endif  // VZ_TOOLS_RODERE_CORE_LAUNCH_H_

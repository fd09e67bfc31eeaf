// The core's command line: optional dash arguments, then the pipe descriptor.
#ifndef VZ_CORE_COMMAND_LINE_H_
#define VZ_CORE_COMMAND_LINE_H_

#include <string>

namespace vz {

struct CommandLine {
  // kCheck: --check, the settings files and plugin files looked at; kPrint:
  // --check --print FILE, a standard copy of FILE on standard output.
  enum class Action { kRun, kHelp, kVersion, kRefuse, kCheck, kPrint };
  Action action = Action::kRun;
  int pipeFd = -1;        // kRun: -1 for no supervisor pipe
  std::string printFile;  // kPrint
  std::string error;      // kRefuse: what is wrong, for the usage message
};

// Whether `fd` is an open descriptor of this process.
bool DescriptorIsOpen(int fd);

// Scans argv[1..] while arguments begin with '-': "-h..." and "--help" ask
// for the help text, "--version" for the version, and either ends the scan;
// "--check" asks for the check, "--print FILE" (with "--check") for the
// standard copy of FILE, and neither takes a pipe;
// any other dash argument is refused, unless a later one asks for help or
// the version. The first other argument must be the number of an open
// descriptor (decimal digits only, at most INT_MAX, `isOpen`) and ends the
// scan: what follows it is not examined.
CommandLine ParseCommandLine(int argc, const char* const* argv,
                             bool (*isOpen)(int) = DescriptorIsOpen);

}  // namespace vz

#endif  // VZ_CORE_COMMAND_LINE_H_

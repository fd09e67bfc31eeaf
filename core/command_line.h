// The core's command line: optional dash arguments, then the pipe descriptor.
#ifndef VZ_CORE_COMMAND_LINE_H_
#define VZ_CORE_COMMAND_LINE_H_

struct CommandLine {
  bool helpRequested = false;
  int pipeFd = -1;  // -1: no supervisor pipe
};

// Scans argv[1..] while arguments begin with '-': "-h..." asks for help,
// other dash arguments are skipped; the first other argument is the pipe
// number (strtol, base 10) and ends the scan.
CommandLine ParseCommandLine(int argc, const char* const* argv);

#endif  // VZ_CORE_COMMAND_LINE_H_

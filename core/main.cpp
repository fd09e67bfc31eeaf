// Entry point: command line, executable path, then the core's three phases.
#include <wx/app.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>

#include "core/command_line.h"
#include "core/version.h"
#include "core/vuzozor.h"

int main(int argc, char** argv) {
  CommandLine commandLine = ParseCommandLine(argc, argv);
  if (commandLine.helpRequested) {
    std::fprintf(stderr, "core version %s\n", kBuiltInVersion);
    std::fprintf(stderr, "Usage: %s <pipe>\n", argc > 0 ? argv[0] : "");
    return 0;
  }

  wxInitialize();

  boost::system::error_code error;
  boost::filesystem::path exe =
      boost::filesystem::canonical("/proc/self/exe", error);
  if (error) {
    std::fputs("failed to find canonical path\n", stderr);
    return 1;
  }

  // The core embeds the pipe's 64 KiB receive buffer: it lives on this stack.
  vuzozor core(exe.string());
  if (!core.Init(commandLine.pipeFd)) {
    std::fputs("failed to initialize core\n", stderr);
    return 2;
  }
  core.Start();
  wxUninitialize();
  return 0;
}

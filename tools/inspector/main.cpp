// vuzozor-inspect: what the core would make of a plugin file, found out in a
// throwaway process before the plugin is deployed.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/inspector/checks.h"
#include "tools/inspector/inspect_plugin.h"
#include "tools/inspector/report.h"

namespace {

const char kUsage[] =
    "Usage: %s [options] PLUGIN.so...\n"
    "Loads each plugin in a child process of its own, as the core would, "
    "calls\n"
    "its Load with a stub event entry and prints what the core would see: the\n"
    "entry points, the identifier and plugin number, the nine subscription\n"
    "words, the flags, the close key, the Load time, the lines the plugin "
    "logs,\n"
    "and what the core would reject or trip over. A plugin that crashes or\n"
    "hangs takes only its child process with it. The core is not started.\n"
    "\n"
    "  -l, --lifecycle    also start the threads the plugin asks for and call\n"
    "                     Open, Close and Unload, in the core's order\n"
    "  -j, --json         one JSON object per plugin and line, no summary\n"
    "  -t, --timeout SEC  time allowed per plugin before its process is\n"
    "                     killed (default 10)\n"
    "  -h, --help         this text\n"
    "\n"
    "Exit status: 0 when the core would accept every plugin (warnings\n"
    "allowed), 1 when it would reject one or one would crash or hang it,\n"
    "2 on a usage error.\n";

struct Options {
  inspector::InspectOptions inspect;
  bool json = false;
  std::vector<std::string> plugins;
};

// Exits on a usage error.
Options ParseOptions(int argc, char** argv) {
  static const option kLong[] = {{"lifecycle", no_argument, nullptr, 'l'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"timeout", required_argument, nullptr, 't'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  Options options;
  for (int c; (c = getopt_long(argc, argv, "ljt:h", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'l':
        options.inspect.lifecycle = true;
        break;
      case 'j':
        options.json = true;
        break;
      case 't': {
        char* end = nullptr;
        const double seconds = std::strtod(optarg, &end);
        if (*end != '\0' || !(seconds > 0)) {
          std::fprintf(stderr, "%s: bad timeout: %s\n", argv[0], optarg);
          std::exit(2);
        }
        options.inspect.timeout =
            std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        break;
      }
      case 'h':
        std::printf(kUsage, argv[0]);
        std::exit(0);
      default:
        std::fprintf(stderr, kUsage, argv[0]);
        std::exit(2);
    }
  }
  for (int i = optind; i < argc; ++i) options.plugins.push_back(argv[i]);
  if (options.plugins.empty()) {
    std::fprintf(stderr, kUsage, argv[0]);
    std::exit(2);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::vector<inspector::Inspection> inspections;
  for (const std::string& path : options.plugins) {
    inspections.push_back(inspector::InspectPlugin(path, options.inspect));
    inspector::CheckPlugin(inspections.back(), options.inspect.timeout);
  }
  inspector::CheckTogether(inspections);

  bool rejected = false;
  for (std::size_t i = 0; i < inspections.size(); ++i) {
    if (options.json) {
      inspector::PrintJson(inspections[i], stdout);
    } else {
      if (i > 0) std::printf("\n");
      inspector::PrintText(inspections[i], stdout);
    }
    rejected = rejected || inspections[i].Rejected();
  }
  if (!options.json && inspections.size() > 1) {
    std::printf("\n");
    inspector::PrintSummary(inspections, stdout);
  }
  return rejected ? 1 : 0;
}

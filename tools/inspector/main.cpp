// vuzozor-inspect: what the core would make of a plugin file, found out in a
// throwaway process before the plugin is deployed.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/inspector/checks.h"
#include "tools/inspector/feed.h"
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
    "and what the core would reject or trip over, after the description the\n"
    "plugin exports, if any (VZ_PLUGIN_DESCRIPTION). A plugin that crashes or\n"
    "hangs takes only its child process with it, and a crash is shown with\n"
    "the stack, named from the files' own symbol tables. The core is not\n"
    "started.\n"
    "\n"
    "  -l, --lifecycle    also start the threads the plugin asks for and call\n"
    "                     Open, Close and Unload, in the core's order\n"
    "  -r, --run SEC      start the threads, call Open, keep the plugin open\n"
    "                     SEC seconds while it is fed what the options below\n"
    "                     give, then Close and Unload; print a trace of every\n"
    "                     call into the plugin and out of it, in time order,\n"
    "                     and name the threads that did not end; several\n"
    "                     plugins run together in one process, in the\n"
    "                     core's load order, their events going between\n"
    "                     them (the trace names the plugin of each line)\n"
    "  -e, --event KEY=VALUE,...\n"
    "                     with --run, an event for the plugin, delivered as\n"
    "                     the core would (Write when a subscription word\n"
    "                     matches, IOCTL code 2 for kind 0x100); keys:\n"
    "                     kinds= (required) class= stream= level= source=\n"
    "                     (default 0x80000000, the core)\n"
    "  -p, --packet KEY=VALUE,...\n"
    "                     with --run, a supervisor packet for IOCTL code 4;\n"
    "                     keys: type= (required) plugin= (the plugin number\n"
    "                     it is addressed to; default the first plugin's)\n"
    "                     Both also take at=MS, the time after Open to feed\n"
    "                     it (default 0; items go in the order given), and\n"
    "                     last a payload that takes the rest of the value:\n"
    "                     text=TEXT, hex=HEX (pairs of digits) or\n"
    "                     file=PATH (a regular file). Numbers in C syntax.\n"
    "                     Repeat either option for more.\n"
    "  -j, --json         one JSON object per plugin and line, no summary\n"
    "  -t, --timeout SEC  time allowed per plugin before its process is\n"
    "                     killed (default 10; with --run, counted from the\n"
    "                     run's end)\n"
    "  -h, --help         this text\n"
    "\n"
    "Exit status: 0 when the core would accept every plugin (warnings\n"
    "allowed), 1 when it would reject one or one would crash or hang it,\n"
    "or when the process that inspected one exited with a failure status\n"
    "after its report (under valgrind --error-exitcode, say), 2 on a usage\n"
    "error.\n";

// The inspect part applies to all plugins of the command line alike.
struct Options {
  inspector::InspectOptions inspect;
  bool json = false;
  std::vector<std::string> plugins;
};

// Exits on a usage error.
Options ParseOptions(int argc, char** argv) {
  // The last field is the matching short letter, so both spellings reach the same case below. An
  // option added here also needs its letter in the short string, with a colon if it takes an
  // argument. The zero row ends the table.
  static const option kLong[] = {{"lifecycle", no_argument, nullptr, 'l'},
                                 {"run", required_argument, nullptr, 'r'},
                                 {"event", required_argument, nullptr, 'e'},
                                 {"packet", required_argument, nullptr, 'p'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"timeout", required_argument, nullptr, 't'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  Options options;
  for (int c;
       (c = getopt_long(argc, argv, "lr:e:p:jt:h", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'l':
        options.inspect.lifecycle = true;
        break;
      case 'r': {
        char* end = nullptr;
        const double seconds = std::strtod(optarg, &end);
        // Written as !(seconds > 0) so that "nan", which strtod accepts, is refused along with
        // zero and negative numbers; "inf" fails the upper bound. An empty argument leaves end at
        // optarg.
        if (end == optarg || *end != '\0' || !(seconds > 0) ||
            seconds > 86400) {
          std::fprintf(stderr,
                       "%s: bad run time: %s (want seconds, more than 0 and "
                       "at most 86400)\n",
                       argv[0], optarg);
          std::exit(2);
        }
        options.inspect.runMs = static_cast<int64_t>(seconds * 1000);
        // A runMs of 0 means no run at all. 0.0005 seconds is cut to 0 ms above, so it is raised
        // to 1 to keep the run that was asked for.
        if (options.inspect.runMs == 0) options.inspect.runMs = 1;
        break;
      }
      case 'e':
      case 'p': {
        inspector::Feed feed;
        std::string error;
        const bool event = c == 'e';
        // A file= payload is read during this call, so an unreadable file ends the program before
        // any plugin is loaded.
        if (!inspector::ParseFeed(
                event ? inspector::Feed::kEvent : inspector::Feed::kPacket,
                optarg, feed, error)) {
          std::fprintf(stderr, "%s: bad --%s %s: %s\n", argv[0],
                       event ? "event" : "packet", optarg, error.c_str());
          std::exit(2);
        }
        // Events and packets share one list, which keeps their order on the command line.
        options.inspect.feeds.push_back(std::move(feed));
        break;
      }
      case 'j':
        options.json = true;
        break;
      case 't': {
        char* end = nullptr;
        const double seconds = std::strtod(optarg, &end);
        // The same bounds as for --run, and NaN is refused in the same way.
        if (end == optarg || *end != '\0' || !(seconds > 0) ||
            seconds > 86400) {
          std::fprintf(stderr, "%s: bad timeout: %s\n", argv[0], optarg);
          std::exit(2);
        }
        // Fractions count down to the millisecond: 2.5 becomes 2500.
        options.inspect.timeout =
            std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        break;
      }
      case 'h':
        // Help that was asked for goes to stdout with status 0; the same text after a mistake goes
        // to stderr with status 2.
        std::printf(kUsage, argv[0]);
        std::exit(0);
      default:
        // getopt_long has already printed its own message about the unknown option or missing
        // argument.
        std::fprintf(stderr, kUsage, argv[0]);
        std::exit(2);
    }
  }
  // Tested only after the loop, so that --event may stand before --run.
  if (!options.inspect.feeds.empty() && options.inspect.runMs == 0) {
    std::fprintf(stderr, "%s: --event and --packet need --run\n", argv[0]);
    std::exit(2);
  }
  // By default glibc's getopt_long moves the other arguments behind the options, so optind marks
  // the first plugin even when options follow it.
  for (int i = optind; i < argc; ++i) options.plugins.push_back(argv[i]);
  if (options.plugins.empty()) {
    std::fprintf(stderr, kUsage, argv[0]);
    std::exit(2);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // It runs whatever code it is given, and reads the files named to it.
  if (getuid() != geteuid() || getgid() != getegid()) {
    std::fprintf(stderr,
                 "%s: refusing to run set-user-ID or set-group-ID: it loads "
                 "and runs the plugins it is given\n",
                 argv[0]);
    return 2;
  }
  const Options options = ParseOptions(argc, argv);
  std::vector<inspector::Inspection> inspections;
  const bool together = options.inspect.runMs > 0 && options.plugins.size() > 1;
  if (together) {
    inspections = inspector::InspectTogether(options.plugins, options.inspect);
  } else {
    for (const std::string& path : options.plugins) {
      inspections.push_back(inspector::InspectPlugin(path, options.inspect));
    }
  }
  for (inspector::Inspection& inspection : inspections) {
    inspector::CheckPlugin(inspection, options.inspect.timeout);
  }
  inspector::CheckTogether(inspections);
  // Plugins run together share one trace: the text shows it once, with the
  // last of them.
  if (together && !options.json) {
    for (std::size_t i = 0; i + 1 < inspections.size(); ++i) {
      inspections[i].traced = false;
    }
  }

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
  std::fflush(stdout);
  bool failed = false;
  for (const inspector::Inspection& inspection : inspections) {
    if (!inspection.FailedAfterReport()) continue;
    std::fprintf(stderr,
                 "%s: %s: the process that inspected it exited with status "
                 "%d after its report (valgrind's --error-exitcode, say: see "
                 "its messages)\n",
                 argv[0], inspection.path.c_str(), inspection.status);
    failed = true;
  }
  return rejected || failed ? 1 : 0;
}

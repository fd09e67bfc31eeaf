// vzbench: the benchmark driver. Runs the real core with the bench plugins
// and prints one result line per case; `summary` merges result files.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bench/driver/cases.h"
#include "bench/hw_counters.h"

namespace {

// The flags each command takes, besides --core.
struct Command {
  const char* name;
  // Must not be empty: main takes an empty list for an unknown command.
  std::vector<std::string> flags;
};
// A name here only gets a command's flags parsed; main's dispatch needs a branch for it as well.
// mqtt and media are listed in every build, even where their branches are compiled out.
const Command kCommands[] = {
    {"bus",
     {"-P", "-S", "--payload", "--events", "--rate", "--window", "--timeout"}},
    {"bystanders",
     {"--plugins", "-P", "-S", "--payload", "--events", "--window",
      "--timeout"}},
    {"ipc", {"--dir", "--size", "--count", "--plugins", "--fill"}},
    {"startup", {"--plugins", "--runs", "--folder"}},
    {"idle", {"--seconds"}},
    {"subscribers",
     {"-S", "--payload", "--events", "--rate", "--window", "--timeout"}},
    {"calls", {"-S", "--calls"}},
    {"held", {"--blocks", "--payload", "--timeout"}},
    {"mqtt", {"--qos", "--events", "--payload"}},
    {"media", {"--cameras", "--seconds", "--warmup", "--first"}},
};

// Goes to stderr, since stdout carries the result lines.
void Usage() {
  std::fputs(
      "usage: vzbench bus -P n -S n --payload bytes --events n [--rate ev/s] "
      "[--window n]\n"
      "       vzbench bystanders --plugins n [-P n -S n --payload bytes "
      "--events n]\n"
      "       vzbench ipc --dir in|out --size bytes --count n "
      "[--fill all|header]\n"
      "       vzbench startup [--plugins 64] [--runs 11] [--folder DIR]\n"
      "       vzbench idle [--seconds 10]\n"
      "       vzbench subscribers -S n [--payload bytes --events n --rate "
      "ev/s]\n"
      "       vzbench calls -S n [--calls n]\n"
      "       vzbench held --blocks n [--payload bytes]\n"
      "       vzbench ipc --dir in --size bytes --count n --plugins n\n"
      "       vzbench mqtt --qos 0|1 --events n --payload bytes\n"
      "       vzbench media --cameras n [--seconds 20] [--warmup 4] "
      "[--first core|bare]\n"
      "       vzbench summary FILE...\n"
      "       vzbench counters (whether hardware counters can be read)\n"
      "options of every case: --core PATH (the core binary to run)\n",
      stderr);
}

}  // namespace

// Returns 2 with the usage text for a bad command line and 1 when a case throws anything else;
// otherwise the status is the command's own.
int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
#ifdef VZBENCH_MQTT_BRIDGE
  // Taken before any flag parsing, because its arguments are positional and it is in no table.
  if (std::string(argv[1]) == "mqtt-plain") {
    return vzbench::RunPlainPublisherProcess(argc, argv);
  }
#endif
  const std::string command = argv[1];
  // With further arguments this falls through and ends as an unknown command, as the table has no
  // counters entry.
  if (command == "counters" && argc == 2) {
    // One line for the results file: whether the figures carry counts.
    const std::string why = vzbench::HwCounters::Unavailable();
    // The joined string is a temporary that lives until printf returns, so its c_str() stays valid
    // for the call.
    std::printf("# hardware counters: %s\n",
                why.empty() ? "instructions and cycles counted in user space"
                            : ("n/a: " + why).c_str());
    return 0;
  }
  // Its arguments are file names, so it parses them without a flag list.
  if (command == "summary") {
    return vzbench::RunSummary(vzbench::Options(argc, argv));
  }
  std::vector<std::string> known;
  for (const Command& entry : kCommands) {
    if (command == entry.name) known = entry.flags;
  }
  // Has to come before --core is added, or no list would ever be empty and unknown commands would
  // pass.
  if (known.empty()) {
    std::fprintf(stderr, "vzbench: unknown command \"%s\"\n", command.c_str());
    Usage();
    return 2;
  }
  known.push_back("--core");
  // Optional, so that the object can be built inside the try and still be used after it.
  std::optional<vzbench::Options> parsed;
  try {
    parsed.emplace(argc, argv, known);
  } catch (const vzbench::OptionError& error) {
    std::fprintf(stderr, "vzbench %s: %s\n", command.c_str(), error.what());
    Usage();
    return 2;
  }
  const vzbench::Options& options = *parsed;
  // Filled by position, in the order of the fields in Artefacts: seven paths, then five empty
  // strings for bridge, camera, recorder, rtspServer and mediaClip, which the blocks below fill
  // when built. A field added in the middle of the struct would shift the paths.
  vzbench::Artefacts artefacts{options.Text("--core", VZBENCH_CORE),
                               VZBENCH_PRODUCER,
                               VZBENCH_SUBSCRIBER,
                               VZBENCH_CHANNEL,
                               VZBENCH_TINY,
                               VZBENCH_TINY_MARK,
                               VZBENCH_BYSTANDER,
                               "",
                               "",
                               "",
                               "",
                               ""};
#ifdef VZBENCH_MQTT_BRIDGE
  artefacts.bridge = VZBENCH_MQTT_BRIDGE;
#endif
#ifdef VZBENCH_CAMERA
  // VZBENCH_CAMERA alone switches on all four media paths, so a build that defines it must define
  // the other three too.
  artefacts.camera = VZBENCH_CAMERA;
  artefacts.recorder = VZBENCH_RECORDER;
  artefacts.rtspServer = VZBENCH_RTSP_SERVER;
  artefacts.mediaClip = VZBENCH_MEDIA_CLIP;
#endif
  try {
    if (command == "bus") return vzbench::RunBusCase(options, artefacts);
    if (command == "bystanders")
      return vzbench::RunBystanderCase(options, artefacts);
    if (command == "ipc") return vzbench::RunIpcCase(options, artefacts);
    if (command == "startup")
      return vzbench::RunStartupCase(options, artefacts);
    if (command == "idle") return vzbench::RunIdleCase(options, artefacts);
    if (command == "subscribers")
      return vzbench::RunSubscribersCase(options, artefacts);
    if (command == "calls") return vzbench::RunCallsCase(options, artefacts);
    if (command == "held") return vzbench::RunHeldCase(options, artefacts);
#ifdef VZBENCH_MQTT_BRIDGE
    if (command == "mqtt") return vzbench::RunMqttCase(options, artefacts);
#endif
#ifdef VZBENCH_CAMERA
    if (command == "media") return vzbench::RunMediaCase(options, artefacts);
#endif
  } catch (const vzbench::OptionError& error) {
    // Values are checked inside the cases, so a bad one surfaces only here: "ipc --dir up" passes
    // the flag parsing, then RunIpcCase throws and the exit status is 2, as for a bad flag.
    std::fprintf(stderr, "vzbench %s: %s\n", command.c_str(), error.what());
    Usage();
    return 2;
  } catch (const std::exception& error) {
    // Failures while running, such as a core that could not be given a terminal, end with 1 and no
    // usage text.
    std::fprintf(stderr, "vzbench %s: %s\n", command.c_str(), error.what());
    return 1;
  }
  // Reached by mqtt or media in a build without their plugins: the table knows the name, but no
  // branch above took it.
  Usage();
  return 2;
}

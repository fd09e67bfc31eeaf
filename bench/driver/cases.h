// The benchmark driver's commands. Each prints its result lines on stdout
// in the form the reference programs use, and returns the exit status.
#ifndef VZ_BENCH_DRIVER_CASES_H_
#define VZ_BENCH_DRIVER_CASES_H_

#include <string>

#include "bench/driver/options.h"

namespace vzbench {

// Where the build put the core and the bench plugins.
struct Artefacts {
  std::string core;
  std::string producer;
  std::string subscriber;
  std::string channel;
  std::string tiny;
  std::string tinyMark;
  std::string bystander;
  std::string bridge;  // the MQTT bridge, when it is built
  // The media plugins and the media case's clip, when they are built.
  std::string camera, recorder, rtspServer, mediaClip;
};

// bus -P n -S n --payload bytes --events n [--rate ev/s] [--window n]
int RunBusCase(const Options& options, const Artefacts& artefacts);
// bystanders --plugins n [-P n -S n --payload bytes --events n --window n]
int RunBystanderCase(const Options& options, const Artefacts& artefacts);
// ipc --dir in|out --size bytes --count n
int RunIpcCase(const Options& options, const Artefacts& artefacts);
// startup [--plugins 64] [--runs 11] [--folder DIR]: with DIR, the plugin
// files it starts the core with are copied there too (for the bare loader);
// --runs 0 only copies them
int RunStartupCase(const Options& options, const Artefacts& artefacts);
// mqtt --qos 0|1 --events n --payload bytes (with the MQTT bridge only)
int RunMqttCase(const Options& options, const Artefacts& artefacts);
// vzbench mqtt-plain PORT QOS EVENTS SIZE: the plain publisher the mqtt
// case runs beside the bridge, in a process of its own.
int RunPlainPublisherProcess(int argc, char** argv);
// media --cameras n [--seconds 20 --warmup 4 --first core|bare] (with the
// media plugins only)
int RunMediaCase(const Options& options, const Artefacts& artefacts);
// idle [--seconds 10]
int RunIdleCase(const Options& options, const Artefacts& artefacts);
// subscribers -S n [--payload bytes --events n --rate ev/s --window n]
int RunSubscribersCase(const Options& options, const Artefacts& artefacts);
// calls -S n [--calls n]: the subscriber's Write called S copies in turn,
// in this process, without the core
int RunCallsCase(const Options& options, const Artefacts& artefacts);
// held --blocks n [--payload bytes]
// (and ipc ... --plugins n: forwarding beside n plugins, in RunIpcCase)
int RunHeldCase(const Options& options, const Artefacts& artefacts);
// summary FILE...: medians per row, ratios against the reference, targets
int RunSummary(const Options& options);

}  // namespace vzbench

#endif  // VZ_BENCH_DRIVER_CASES_H_

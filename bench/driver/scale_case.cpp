// The event bus as the number of subscribers grows: one producer, S
// subscribers, the bus case's plugins and timing. Its line is the bus line
// under the kind "subscribers", with the cost per delivery added when unpaced.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/driver/bus_run.h"
#include "bench/driver/cases.h"

namespace vzbench {
namespace {

// The figure `name=` of a result line, or -1.
double Field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::atof(line.c_str() + at + name.size() + 2);
}

}  // namespace

int RunSubscribersCase(const Options& options, const Artefacts& artefacts) {
  const int subscribers = static_cast<int>(options.Integer("-S", 16, 1, 4096));
  const int timeoutMs =
      static_cast<int>(options.Number("--timeout", 300, 0.001, 86400) * 1000);
  // SubscriberId keeps identifiers unique up to here.
  if (subscribers < 1 || subscribers > 4096) {
    std::fprintf(stderr, "subscribers case: -S 1..4096\n");
    return 2;
  }
  Sandbox sandbox(artefacts.core);
  std::vector<std::pair<std::string, std::string>> plugins;
  AddBusPlugins(plugins, artefacts.producer, 1, artefacts.subscriber,
                subscribers, 4);
  sandbox.SetPlugins(plugins);
  BusSettings settings;
  settings.subscribers = subscribers;
  settings.payload = options.IntegerText("--payload", 64, 0, 64 << 20);
  settings.events =
      options.IntegerText("--events", 100000, 1, int64_t{1} << 40);
  settings.rate = options.IntegerText("--rate", 0, 0, 1000000000);
  settings.window = options.IntegerText("--window", 1024, 0, 1 << 30);
  int status = 0;
  const std::string result =
      RunBusPlugins(sandbox, settings, timeoutMs, "subscribers", status);
  if (result.empty()) return 1;
  const std::string line = BusLineAs(result, "subscribers", "", "subscribers");
  if (line.empty()) return 1;
  // Paced, the rate is the driver's, and so is the time per delivery.
  std::string perDelivery;
  const double eventsPerSecond = Field(line, "ev_s");
  if (Field(line, "rate") == 0 && eventsPerSecond > 0) {
    char figure[64];
    std::snprintf(figure, sizeof figure, " ns_per_delivery=%.1f",
                  1e9 / eventsPerSecond / subscribers);
    perDelivery = figure;
  }
  std::printf("%s%s\n", line.c_str(), perDelivery.c_str());
  std::fflush(stdout);
  return status == 0 ? 0 : 1;
}

}  // namespace vzbench

// Plugins that do not subscribe: the event-bus case with N more plugins
// loaded that ask for no events. Its line is the bus line under the kind
// "bystanders", with their number as plugins=N.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/driver/bus_run.h"
#include "bench/driver/cases.h"

namespace vzbench {
int RunBystanderCase(const Options& options, const Artefacts& artefacts) {
  const int bystanders =
      static_cast<int>(options.Integer("--plugins", 1000, 0, 2000));
  const int producers = static_cast<int>(options.Integer("-P", 1, 1, 64));
  const int subscribers = static_cast<int>(options.Integer("-S", 1, 1, 4096));
  const int timeoutMs =
      static_cast<int>(options.Number("--timeout", 300, 0.001, 86400) * 1000);

  Sandbox sandbox(artefacts.core);
  std::vector<std::pair<std::string, std::string>> plugins;
  // "b" sorts before the producers' and subscribers' names, so that the
  // bystanders come first in delivery order and a loop over the plugin list
  // would pass them for every event.
  for (int i = 0; i < bystanders; ++i)
    plugins.emplace_back(artefacts.bystander, NumberedPlugin("b", i, 4));
  AddBusPlugins(plugins, artefacts.producer, producers, artefacts.subscriber,
                subscribers, 2);
  sandbox.SetPlugins(plugins);
  BusSettings settings;
  settings.producers = producers;
  settings.subscribers = subscribers;
  settings.payload = options.IntegerText("--payload", 0, 0, 64 << 20);
  settings.events =
      options.IntegerText("--events", 1000000, 1, int64_t{1} << 40);
  settings.window = options.IntegerText("--window", 1024, 0, 1 << 30);
  int status = 0;
  const std::string line =
      RunBusPlugins(sandbox, settings, timeoutMs, "bystanders", status);
  if (line.empty()) return 1;
  const std::string renamed =
      BusLineAs(line, "bystanders", "plugins=" + std::to_string(bystanders),
                "bystanders");
  if (renamed.empty()) return 1;
  std::printf("%s\n", renamed.c_str());
  std::fflush(stdout);
  return status == 0 ? 0 : 1;
}

}  // namespace vzbench

// The event-bus case: P producer plugins post, S subscriber plugins take the
// events in Write; the bench plugins time it inside the core and write the
// result line, which this prints.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "bench/driver/bus_run.h"
#include "bench/driver/cases.h"

namespace vzbench {

int RunBusCase(const Options& options, const Artefacts& artefacts) {
  const int producers = static_cast<int>(options.Integer("-P", 1, 1, 64));
  const int subscribers = static_cast<int>(options.Integer("-S", 1, 1, 4096));
  const int timeoutMs =
      static_cast<int>(options.Number("--timeout", 300, 0.001, 86400) * 1000);

  Sandbox sandbox(artefacts.core);
  std::vector<std::pair<std::string, std::string>> plugins;
  AddBusPlugins(plugins, artefacts.producer, producers, artefacts.subscriber,
                subscribers, 2);
  sandbox.SetPlugins(plugins);
  BusSettings settings;
  settings.producers = producers;
  settings.subscribers = subscribers;
  settings.payload = options.IntegerText("--payload", 64, 0, 64 << 20);
  settings.events =
      options.IntegerText("--events", 100000, 1, int64_t{1} << 40);
  settings.rate = options.IntegerText("--rate", 0, 0, 1000000000);
  settings.window = options.IntegerText("--window", 0, 0, 1 << 30);
  int status = 0;
  const std::string line =
      RunBusPlugins(sandbox, settings, timeoutMs, "bus", status);
  if (line.empty()) return 1;
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return status == 0 ? 0 : 1;
}

}  // namespace vzbench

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
  const int producers = static_cast<int>(options.Number("-P", 1));
  const int subscribers = static_cast<int>(options.Number("-S", 1));
  const int timeoutMs =
      static_cast<int>(options.Number("--timeout", 300) * 1000);

  Sandbox sandbox(artefacts.core);
  std::vector<std::pair<std::string, std::string>> plugins;
  AddBusPlugins(plugins, artefacts.producer, producers, artefacts.subscriber,
                subscribers, 2);
  sandbox.SetPlugins(plugins);
  BusSettings settings;
  settings.producers = producers;
  settings.subscribers = subscribers;
  settings.payload = options.Text("--payload", "64");
  settings.events = options.Text("--events", "100000");
  settings.rate = options.Text("--rate", "0");
  settings.window = options.Text("--window", "0");
  int status = 0;
  const std::string line =
      RunBusPlugins(sandbox, settings, timeoutMs, "bus", status);
  if (line.empty()) return 1;
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return status == 0 ? 0 : 1;
}

}  // namespace vzbench

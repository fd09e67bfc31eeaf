// Plugins that do not subscribe: the event-bus case with N more plugins
// loaded that ask for no events. Its line is the bus line under the kind
// "bystanders", with their number as plugins=N.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/driver/cases.h"
#include "bench/driver/core_child.h"

namespace vzbench {
namespace {

// Names sort before the producers' and subscribers', so that the bystanders
// come first in delivery order and the loop passes them for every event.
std::string Named(const char* prefix, int n, int digits) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%0*d.so", prefix, digits, n);
  return name;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int RunBystanderCase(const Options& options, const Artefacts& artefacts) {
  const int bystanders = static_cast<int>(options.Number("--plugins", 1000));
  const int producers = static_cast<int>(options.Number("-P", 1));
  const int subscribers = static_cast<int>(options.Number("-S", 1));
  const int timeoutMs =
      static_cast<int>(options.Number("--timeout", 300) * 1000);

  Sandbox sandbox(artefacts.core);
  std::vector<std::pair<std::string, std::string>> plugins;
  for (int i = 0; i < bystanders; ++i)
    plugins.emplace_back(artefacts.bystander, Named("b", i, 4));
  for (int i = 0; i < producers; ++i)
    plugins.emplace_back(artefacts.producer, Named("p", i, 2));
  for (int i = 0; i < subscribers; ++i)
    plugins.emplace_back(artefacts.subscriber, Named("s", i, 2));
  sandbox.SetPlugins(plugins);
  const std::string resultPath = sandbox.workDir() + "/bench.result";

  ChildOptions child;
  child.env = {
      "VZBENCH_P=" + std::to_string(producers),
      "VZBENCH_S=" + std::to_string(subscribers),
      "VZBENCH_PAYLOAD=" + options.Text("--payload", "0"),
      "VZBENCH_EVENTS=" + options.Text("--events", "1000000"),
      "VZBENCH_RATE=0",
      "VZBENCH_WINDOW=" + options.Text("--window", "1024"),
      "VZBENCH_RESULT=" + resultPath,
  };
  CoreChild core(sandbox, child);
  const int64_t deadline = MonotonicNs() + timeoutMs * 1000000ll;
  std::string line;
  while ((line = ReadWhole(resultPath)).empty()) {
    if (MonotonicNs() > deadline || core.WaitExit(milliseconds(0)) != -1) {
      std::fprintf(stderr, "bystanders case: no result (core status %d)\n",
                   core.WaitExit(milliseconds(0)));
      return 1;
    }
    SleepMs(2);
  }
  const int status = core.Stop(kSlowWait);
  const std::string kBus = "bus ";
  if (line.compare(0, kBus.size(), kBus) != 0) {
    std::fprintf(stderr, "bystanders case: unexpected line %s", line.c_str());
    return 1;
  }
  std::printf("bystanders plugins=%d %s", bystanders,
              line.substr(kBus.size()).c_str());
  std::fflush(stdout);
  if (status != 0)
    std::fprintf(stderr, "bystanders case: core exit status %d\n", status);
  return status == 0 ? 0 : 1;
}

}  // namespace vzbench

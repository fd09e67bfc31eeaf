// The event-bus case: P producer plugins post, S subscriber plugins take the
// events in Write; the bench plugins time it inside the core and write the
// result line, which this prints.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/driver/cases.h"
#include "bench/driver/core_child.h"

namespace vzbench {
namespace {

std::string Numbered(const char* prefix, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%02d.so", prefix, n);
  return name;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int RunBusCase(const Options& options, const Artefacts& artefacts) {
  const int producers = static_cast<int>(options.Number("-P", 1));
  const int subscribers = static_cast<int>(options.Number("-S", 1));
  const int timeoutMs =
      static_cast<int>(options.Number("--timeout", 300) * 1000);

  Sandbox sandbox(artefacts.core);
  std::vector<std::pair<std::string, std::string>> plugins;
  for (int i = 0; i < producers; ++i)
    plugins.emplace_back(artefacts.producer, Numbered("p", i));
  for (int i = 0; i < subscribers; ++i)
    plugins.emplace_back(artefacts.subscriber, Numbered("s", i));
  sandbox.SetPlugins(plugins);
  const std::string resultPath = sandbox.workDir() + "/bench.result";

  ChildOptions child;
  child.env = {
      "VZBENCH_P=" + std::to_string(producers),
      "VZBENCH_S=" + std::to_string(subscribers),
      "VZBENCH_PAYLOAD=" + options.Text("--payload", "64"),
      "VZBENCH_EVENTS=" + options.Text("--events", "100000"),
      "VZBENCH_RATE=" + options.Text("--rate", "0"),
      "VZBENCH_WINDOW=" + options.Text("--window", "0"),
      "VZBENCH_RESULT=" + resultPath,
  };
  CoreChild core(sandbox, child);
  const int64_t deadline = MonotonicNs() + timeoutMs * 1000000ll;
  std::string line;
  while ((line = ReadWhole(resultPath)).empty()) {
    if (MonotonicNs() > deadline || core.WaitExit(milliseconds(0)) != -1) {
      std::fprintf(stderr, "bus case: no result (core status %d)\n",
                   core.WaitExit(milliseconds(0)));
      return 1;
    }
    SleepMs(2);
  }
  const int status = core.Stop(kSlowWait);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  if (status != 0)
    std::fprintf(stderr, "bus case: core exit status %d\n", status);
  return status == 0 ? 0 : 1;
}

}  // namespace vzbench

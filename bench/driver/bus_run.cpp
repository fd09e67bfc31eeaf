/*
 * Runs a core with the bench plugins and brings back their result line. Settings travel to the
 * plugins as environment variables, and the line returns through a file in the sandbox's work
 * directory, which is polled while the core runs. The core is stopped once the line is there or
 * the wait has failed.
 */
#include "bench/driver/bus_run.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vzbench {
namespace {

// A file that doesn't exist yet reads as "", which WaitForResult takes as "not written yet".
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::string> BusEnvironment(const BusSettings& settings,
                                        const std::string& resultPath) {
  // These names must match the ones the plugins look up; a misspelt one would silently leave the
  // plugin's default in force.
  return {
      "VZBENCH_P=" + std::to_string(settings.producers),
      "VZBENCH_S=" + std::to_string(settings.subscribers),
      "VZBENCH_PAYLOAD=" + settings.payload,
      "VZBENCH_EVENTS=" + settings.events,
      "VZBENCH_RATE=" + settings.rate,
      "VZBENCH_WINDOW=" + settings.window,
      "VZBENCH_RESULT=" + resultPath,
  };
}

void AddBusPlugins(std::vector<std::pair<std::string, std::string>>& plugins,
                   const std::string& producer, int producers,
                   const std::string& subscriber, int subscribers, int digits) {
  for (int i = 0; i < producers; ++i)
    plugins.emplace_back(producer, NumberedPlugin("p", i, digits));
  for (int i = 0; i < subscribers; ++i)
    plugins.emplace_back(subscriber, NumberedPlugin("s", i, digits));
}

std::string BusLineAs(const std::string& line, const std::string& kind,
                      const std::string& fields, const char* caseName) {
  const std::string kBus = "bus ";
  // An empty line already fails the prefix test, so back() is not reached on it.
  if (line.compare(0, kBus.size(), kBus) != 0 || line.back() != '\n') {
    std::fprintf(stderr, "%s case: unexpected line %s", caseName, line.c_str());
    return "";
  }
  // With kind "bystanders" and fields "plugins=5", "bus impl=core P=1" becomes "bystanders
  // plugins=5 impl=core P=1".
  return kind + " " + (fields.empty() ? "" : fields + " ") +
         line.substr(kBus.size(), line.size() - kBus.size() - 1);
}

std::string ResultPath(const Sandbox& sandbox) {
  return sandbox.workDir() + "/bench.result";
}

std::string WaitForResult(CoreChild& core, const std::string& resultPath,
                          int timeoutMs, const char* caseName) {
  const int64_t deadline = MonotonicNs() + timeoutMs * 1000000ll;
  std::string line;
  while ((line = ReadWhole(resultPath)).empty()) {
    // A status of -1 means the core is still running; any other ends the wait early instead of
    // using up the timeout.
    if (MonotonicNs() > deadline || core.WaitExit(milliseconds(0)) != -1) {
      std::fprintf(stderr, "%s case: no result (core status %d)\n", caseName,
                   core.WaitExit(milliseconds(0)));
      return "";
    }
    SleepMs(2);
  }
  return line;
}

std::string RunBusPlugins(const Sandbox& sandbox, const BusSettings& settings,
                          int timeoutMs, const char* caseName, int& status) {
  const std::string resultPath = ResultPath(sandbox);
  ChildOptions child;
  child.env = BusEnvironment(settings, resultPath);
  CoreChild core(sandbox, child);
  const std::string line = WaitForResult(core, resultPath, timeoutMs, caseName);
  // Stopped even when no line came. A line is returned whatever the status, so callers must check
  // both.
  status = core.Stop(kSlowWait);
  if (!line.empty() && status != 0)
    std::fprintf(stderr, "%s case: core exit status %d\n", caseName, status);
  return line;
}

}  // namespace vzbench

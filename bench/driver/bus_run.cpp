#include "bench/driver/bus_run.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vzbench {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::string> BusEnvironment(const BusSettings& settings,
                                        const std::string& resultPath) {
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

std::string ResultPath(const Sandbox& sandbox) {
  return sandbox.workDir() + "/bench.result";
}

std::string WaitForResult(CoreChild& core, const std::string& resultPath,
                          int timeoutMs, const char* caseName) {
  const int64_t deadline = MonotonicNs() + timeoutMs * 1000000ll;
  std::string line;
  while ((line = ReadWhole(resultPath)).empty()) {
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
  status = core.Stop(kSlowWait);
  if (!line.empty() && status != 0)
    std::fprintf(stderr, "%s case: core exit status %d\n", caseName, status);
  return line;
}

}  // namespace vzbench

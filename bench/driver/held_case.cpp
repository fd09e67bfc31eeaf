// Held blocks: the bench holder plugin keeps N blocks, measures their memory
// and the cost of releasing them, and leaves N held at shut-down, where the
// core reports each as a leak. The shut-down (SIGTERM to exit) is timed
// against one of the same core holding none; the difference, per block, is
// the leak report's cost. Its line is the plugin's, completed here.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/driver/bus_run.h"
#include "bench/driver/cases.h"

namespace vzbench {
namespace {

// Runs the core until the holder's line shows, then stops it; the line, and
// the shut-down in ms in `exitMs` (-1 when the core did not stop cleanly).
std::string RunHolder(const Sandbox& sandbox, uint64_t blocks,
                      const std::string& payload, int timeoutMs,
                      double& exitMs) {
  const std::string resultPath = ResultPath(sandbox);
  std::remove(resultPath.c_str());
  ChildOptions child;
  child.env = {"VZBENCH_HOLD=" + std::to_string(blocks),
               "VZBENCH_PAYLOAD=" + payload, "VZBENCH_RESULT=" + resultPath};
  // The blocks are left held on purpose; under AddressSanitizer its leak
  // check would find them too and fail the exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  child.env.push_back(
      "ASAN_OPTIONS=" +
      (asan == nullptr ? std::string() : asan + std::string(":")) +
      "detect_leaks=0");
  CoreChild core(sandbox, child);
  exitMs = -1;
  const std::string line = WaitForResult(core, resultPath, timeoutMs, "held");
  if (line.empty()) return "";
  const int64_t stoppedAt = MonotonicNs();
  const int status = core.Stop(kLongWait);
  if (status == 0) {
    exitMs = (core.exitedAt() - stoppedAt) / 1e6;
  } else {
    std::fprintf(stderr, "held case: core exit status %d\n", status);
  }
  return line;
}

}  // namespace

int RunHeldCase(const Options& options, const Artefacts& artefacts) {
  const auto blocks =
      static_cast<uint64_t>(options.Integer("--blocks", 1000, 0, 100000000));
  const std::string payload = options.IntegerText("--payload", 64, 0, 64 << 20);
  const int timeoutMs =
      static_cast<int>(options.Number("--timeout", 300, 0.001, 86400) * 1000);
  Sandbox sandbox(artefacts.core);
  sandbox.SetPlugins({{VZBENCH_HOLDER, "holder.so"}});

  double exitNoneMs = 0, exitMs = 0;
  if (RunHolder(sandbox, 0, payload, timeoutMs, exitNoneMs).empty() ||
      exitNoneMs < 0)
    return 1;
  const std::string line =
      RunHolder(sandbox, blocks, payload, timeoutMs, exitMs);
  if (line.empty() || exitMs < 0) return 1;
  const double reportNs =
      blocks == 0 ? 0 : (exitMs - exitNoneMs) * 1e6 / double(blocks);
  std::printf("%s exit_ms=%.3f exit_none_ms=%.3f report_ns=%.1f\n",
              line.c_str(), exitMs, exitNoneMs, reportNs);
  std::fflush(stdout);
  return 0;
}

}  // namespace vzbench

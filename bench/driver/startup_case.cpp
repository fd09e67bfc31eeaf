// Start-up and idle cost of the core, no pipe, standard output on a
// pseudo-terminal so that the console shows "successfully started".
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/driver/cases.h"
#include "bench/driver/core_child.h"

namespace vzbench {
namespace {

double MedianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Timing {
  double startedMs = -1;  // exec to "successfully started"
  double exitMs = -1;     // SIGTERM to exit
};

// With `console`, standard output is a pseudo-terminal and the start shows
// as the console line; without, it is /dev/null and the first plugin's Write
// of that line writes a byte to a pipe.
Timing TimeOneRun(const Sandbox& sandbox, bool console) {
  ChildOptions child;
  child.terminal = console;
  int mark[2] = {-1, -1};
  if (!console) {
    if (pipe2(mark, O_CLOEXEC) != 0) return {};
    const int inherited = fcntl(mark[1], F_DUPFD, 10);  // without CLOEXEC
    close(mark[1]);
    mark[1] = inherited;
    child.env.push_back("VZBENCH_MARK_FD=" + std::to_string(inherited));
  }
  CoreChild core(sandbox, child);
  Timing timing;
  int64_t startedAt = -1;
  if (console) {
    startedAt = core.WaitForMark(kLongWait);
  } else {
    close(mark[1]);
    pollfd ready{mark[0], POLLIN, 0};
    char byte;
    if (poll(&ready, 1, static_cast<int>(kLongWait.count())) == 1 &&
        read(mark[0], &byte, 1) == 1)
      startedAt = MonotonicNs();
    close(mark[0]);
  }
  if (startedAt < 0) return timing;
  timing.startedMs = (startedAt - core.spawnedAt()) / 1e6;
  const int64_t stoppedAt = MonotonicNs();
  if (core.Stop(kLongWait) == 0)
    timing.exitMs = (core.exitedAt() - stoppedAt) / 1e6;
  return timing;
}

// CPU time of every thread of the process so far, in ns.
int64_t ProcessCpuNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  int64_t total = 0;
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    long long onCpu = 0;
    if (stat >> onCpu) total += onCpu;
  }
  closedir(dir);
  return total;
}

}  // namespace

// The core with `count` plugins against the core with one: the difference,
// scaled by count / (count - 1), is what loading `count` plugins costs; the
// one plugin is there to tell when a start without a console is done.
int RunStartupCase(const Options& options, const Artefacts& artefacts) {
  // Four digits of plugin number in each copy; identifiers stay unique up to
  // number 2046 (see tiny_plugin.c).
  const int count = static_cast<int>(options.Integer("--plugins", 64, 2, 2000));
  const int runs = static_cast<int>(options.Integer("--runs", 11, 0, 10000));
  const std::string folder = options.Text("--folder", "");
  if (runs == 0 && folder.empty())
    throw OptionError("--runs: 0 only with --folder");
  Sandbox one(artefacts.core);
  Sandbox loaded(artefacts.core);
  one.SetPlugins({{artefacts.tinyMark, "t0000.so"}});
  loaded.SetPlugins({{artefacts.tinyMark, "t0000.so"}});
  loaded.AddTinyPlugins(artefacts.tiny, 1, count);
  // The same plugin files, for the bare loader to load beside the core.
  if (!folder.empty()) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy(loaded.pluginsDir(), folder);
  }
  if (runs == 0) return 0;

  // Runs alternate between the two installations, and between the quiet
  // and the console start.
  std::vector<double> started[2][2], exit[2][2];  // [console][all plugins]
  for (int run = 0; run < runs; ++run) {
    for (int step = 0; step < 4; ++step) {
      const bool all = (step + run) % 2 == 0;
      const bool console = step >= 2;
      const Timing timing = TimeOneRun(all ? loaded : one, console);
      if (timing.startedMs < 0 || timing.exitMs < 0) {
        std::fprintf(stderr, "startup case: the core did not start and stop\n");
        return 1;
      }
      started[console][all].push_back(timing.startedMs);
      exit[console][all].push_back(timing.exitMs);
    }
  }
  const double scale = count / (count - 1.0);
  auto loading = [&](int console) {
    return (MedianOf(started[console][1]) - MedianOf(started[console][0])) *
           scale;
  };
  std::printf(
      "startup impl=core plugins=%d runs=%d started_ms=%.3f "
      "started_one_ms=%.3f "
      "plugins_ms=%.3f exit_ms=%.3f exit_one_ms=%.3f console_started_ms=%.3f "
      "console_started_one_ms=%.3f console_plugins_ms=%.3f\n",
      count, runs, MedianOf(started[0][1]), MedianOf(started[0][0]), loading(0),
      MedianOf(exit[0][1]), MedianOf(exit[0][0]), MedianOf(started[1][1]),
      MedianOf(started[1][0]), loading(1));
  std::fflush(stdout);
  return 0;
}

int RunIdleCase(const Options& options, const Artefacts& artefacts) {
  const double seconds = options.Number("--seconds", 10, 0.5, 86400);
  Sandbox sandbox(artefacts.core);
  ChildOptions child;
  child.terminal = true;
  CoreChild core(sandbox, child);
  if (core.WaitForMark(kLongWait) < 0) {
    std::fprintf(stderr, "idle case: the core did not start\n");
    return 1;
  }
  SleepMs(500);  // past the first monitor ticks and the start-up's last work
  const int64_t cpuBefore = ProcessCpuNs(core.pid());
  const int64_t before = MonotonicNs();
  SleepMs(static_cast<int>(seconds * 1000));
  const int64_t cpuAfter = ProcessCpuNs(core.pid());
  const double sampled = (MonotonicNs() - before) / 1e9;
  const long rss = vz::vztest::ResidentKib(core.pid());
  const int status = core.Stop(kLongWait);
  const double cpuMsPerMin = (cpuAfter - cpuBefore) / 1e6 / sampled * 60;
  std::printf(
      "idle impl=core plugins=0 sec=%.1f cpu_ms_per_min=%.2f cpu_pct=%.4f "
      "rss_kb=%ld\n",
      sampled, cpuMsPerMin, cpuMsPerMin / 600.0, rss);
  std::fflush(stdout);
  return status == 0 ? 0 : 1;
}

}  // namespace vzbench

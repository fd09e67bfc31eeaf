// Running the bench plugins in a core: the bus case and its variants start
// the sandbox's core with the producer's and subscribers' settings and take
// the one result line the plugins write when they are done.
#ifndef VZ_BENCH_DRIVER_BUS_RUN_H_
#define VZ_BENCH_DRIVER_BUS_RUN_H_

#include <string>
#include <utility>
#include <vector>

#include "bench/driver/core_child.h"

namespace vzbench {

// What the producer and subscriber plugins read from their environment.
struct BusSettings {
  int producers = 1;
  int subscribers = 1;
  std::string payload = "64";
  std::string events = "100000";
  std::string rate = "0";    // events/s; 0: as fast as the window allows
  std::string window = "0";  // events in flight; 0: the plugins' default
};

// The environment that hands `settings` to the plugins, which write their
// line to `resultPath`.
std::vector<std::string> BusEnvironment(const BusSettings& settings,
                                        const std::string& resultPath);

// The result path of a sandbox's runs.
std::string ResultPath(const Sandbox& sandbox);

// The line the plugins write to `resultPath`, waited for while `core` runs,
// at most `timeoutMs`; "" after a line on stderr naming `caseName` when the
// core exits first or the time is up.
std::string WaitForResult(CoreChild& core, const std::string& resultPath,
                          int timeoutMs, const char* caseName);

// Appends `producers` copies of `producer` and `subscribers` of `subscriber`,
// named p.. and s.. with `digits` digits: the producers load first.
void AddBusPlugins(std::vector<std::pair<std::string, std::string>>& plugins,
                   const std::string& producer, int producers,
                   const std::string& subscriber, int subscribers, int digits);

// A bus result line, without its newline, as a line of `kind` whose fields
// start with `fields` (may be empty); "" after a message naming `caseName`
// when `line` is no whole bus line.
std::string BusLineAs(const std::string& line, const std::string& kind,
                      const std::string& fields, const char* caseName);

// Starts the core of `sandbox` with `settings`, waits for the line and stops
// the core: the line, or "" after a message. `status` is the core's exit
// status (reported on stderr when not 0).
std::string RunBusPlugins(const Sandbox& sandbox, const BusSettings& settings,
                          int timeoutMs, const char* caseName, int& status);

}  // namespace vzbench

#endif  // VZ_BENCH_DRIVER_BUS_RUN_H_

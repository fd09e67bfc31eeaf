// The call itself: S copies of the bench subscriber loaded into this process
// and their Write called one after the other in a plain loop, with the block
// the core would pass. Beside the subscribers case's cost per delivery, its
// cost per call shows what of a delivery is the core's own work and what the
// call's, whose misses grow with the number of libraries called in turn.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "abi/call_blocks.h"
#include "bench/driver/cases.h"
#include "bench/driver/sandbox.h"
#include "testing/child_process.h"

namespace vzbench {

int RunCallsCase(const Options& options, const Artefacts& artefacts) {
  const int copies = static_cast<int>(options.Integer("-S", 16, 1, 4096));
  const uint64_t wanted =
      options.Integer("--calls", 4000000, 1, int64_t{1} << 40);
  if (copies < 1 || copies > 4096) {
    std::fprintf(stderr, "calls case: -S 1..4096\n");
    return 2;
  }
  // The sandbox only lends its plugin directory for the copies: the
  // loader takes two links to one file for one library.
  Sandbox sandbox(artefacts.core);
  std::vector<std::pair<std::string, std::string>> plugins;
  for (int i = 0; i < copies; ++i)
    plugins.emplace_back(artefacts.subscriber, NumberedPlugin("s", i, 4));
  sandbox.SetPlugins(plugins);

  std::vector<void*> handles;
  std::vector<PluginEntryPoint> writes;
  for (const auto& [from, name] : plugins) {
    const std::string path = sandbox.pluginsDir() + "/" + name;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto load = handle
                    ? reinterpret_cast<PluginEntryPoint>(dlsym(handle, "Load"))
                    : nullptr;
    auto write =
        handle ? reinterpret_cast<PluginEntryPoint>(dlsym(handle, "Write"))
               : nullptr;
    if (load == nullptr || write == nullptr) {
      std::fprintf(stderr, "calls case: %s: %s\n", path.c_str(), dlerror());
      return 1;
    }
    _LoadParmsIn loadIn;
    _LoadParmsOut loadOut;
    vz::FillLoadBlocks(loadIn, loadOut, nullptr, nullptr);
    load(&loadIn, &loadOut);
    handles.push_back(handle);
    writes.push_back(write);
  }

  // Source 0 is no producer's: every copy reads the block and returns.
  unsigned char payload[64] = {1};
  _EventParmsIn record{};
  record.length = sizeof payload;
  record.data = payload;
  record.kinds = VZ_KIND_STATUS;  // the kind the producers post
  _WriteParmsIn in;
  _WriteParmsOut out;
  vz::FillWriteBlocks(in, out, record);
  const uint64_t rounds = wanted / copies < 2 ? 2 : wanted / copies;
  for (PluginEntryPoint write : writes) write(&in, &out);  // warm-up
  const int64_t startedAt = vz::vztest::MonotonicNs();
  for (uint64_t round = 0; round < rounds; ++round) {
    for (PluginEntryPoint write : writes) write(&in, &out);
  }
  const double ns =
      (vz::vztest::MonotonicNs() - startedAt) / double(rounds * copies);
  for (void* handle : handles) dlclose(handle);
  std::printf("calls impl=bare S=%d calls=%llu ns_per_call=%.1f\n", copies,
              static_cast<unsigned long long>(rounds * copies), ns);
  std::fflush(stdout);
  return 0;
}

}  // namespace vzbench

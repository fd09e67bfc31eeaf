// A throw-away installation of the core for one benchmark command:
// bin/vuzozor (a copy: the core finds its plugins beside its canonical path),
// bin/plugins/, bin/protected-plugins/ and the working directory work/.
#ifndef VZ_BENCH_DRIVER_SANDBOX_H_
#define VZ_BENCH_DRIVER_SANDBOX_H_

#include <string>
#include <utility>
#include <vector>

#include "testing/core_install.h"

namespace vzbench {

using vz::vztest::CopyFile;

// "<prefix><n>.so", `n` zero-padded to `digits`: the copies of a plugin sort,
// and so load, by number.
std::string NumberedPlugin(const char* prefix, int n, int digits);

class Sandbox : public vz::vztest::CoreInstall {
 public:
  // Kept after the run when VZBENCH_KEEP_SANDBOX is set, for profilers,
  // which read the core's symbols afterwards.
  explicit Sandbox(const std::string& coreBinary);

  // Empties bin/plugins and copies each (source, name) there. Copies, not
  // links: the loader would take two links to one file for one library.
  void SetPlugins(
      const std::vector<std::pair<std::string, std::string>>& plugins);
  // Copies `from` into bin/plugins as `name`, with the bytes after the first
  // `marker` in the file replaced by `patch`.
  void AddPatchedPlugin(const std::string& from, const std::string& name,
                        const std::string& marker, const std::string& patch);
  // Copies of the tiny plugin `tiny` as t0001.so ... for the numbers `from`
  // up to `to` (not included), each with its number written into it, so that
  // each has a pluginId of its own. Numbers up to 2046.
  void AddTinyPlugins(const std::string& tiny, int from, int to);
};

}  // namespace vzbench

#endif  // VZ_BENCH_DRIVER_SANDBOX_H_

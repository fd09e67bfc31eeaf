// A throw-away installation of the core for one benchmark command:
// bin/vuzozor (a copy: the core finds its plugins beside its canonical path),
// bin/plugins/, bin/protected-plugins/ and the working directory work/.
#ifndef VZ_BENCH_DRIVER_SANDBOX_H_
#define VZ_BENCH_DRIVER_SANDBOX_H_

#include <string>
#include <utility>
#include <vector>

namespace vzbench {

class Sandbox {
 public:
  explicit Sandbox(const std::string& coreBinary);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string binary() const { return root_ + "/bin/vuzozor"; }
  std::string workDir() const { return root_ + "/work"; }
  std::string pluginsDir() const { return root_ + "/bin/plugins"; }

  // Empties bin/plugins and copies each (source, name) there. Copies, not
  // links: the loader would take two links to one file for one library.
  void SetPlugins(
      const std::vector<std::pair<std::string, std::string>>& plugins);
  // Copies `from` into bin/plugins as `name`, with the bytes after the first
  // `marker` in the file replaced by `patch`.
  void AddPatchedPlugin(const std::string& from, const std::string& name,
                        const std::string& marker, const std::string& patch);

 private:
  std::string root_;
};

// Copies `from` to `to`, keeping the mode; throws on failure.
void CopyFile(const std::string& from, const std::string& to);

}  // namespace vzbench

#endif  // VZ_BENCH_DRIVER_SANDBOX_H_

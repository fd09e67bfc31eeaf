// A throw-away installation of the core in a fresh temporary directory:
// bin/vuzozor (a copy, since the core finds its plugins beside the canonical
// path of its executable), bin/plugins/, bin/protected-plugins/ and the
// working directory work/. The directory goes with the object.
#ifndef VZ_TESTING_CORE_INSTALL_H_
#define VZ_TESTING_CORE_INSTALL_H_

#include <string>

namespace vz::vztest {

class CoreInstall {
 public:
  // `prefix` names the temporary directory ($TMPDIR/prefix.XXXXXX); with
  // `keep`, the directory outlives the object. Throws when it cannot be laid.
  CoreInstall(const std::string& coreBinary, const std::string& prefix,
              bool keep = false);
  ~CoreInstall();
  CoreInstall(const CoreInstall&) = delete;
  CoreInstall& operator=(const CoreInstall&) = delete;

  const std::string& root() const { return root_; }
  std::string binary() const { return root_ + "/bin/vuzozor"; }
  std::string pluginsDir() const { return root_ + "/bin/plugins"; }
  std::string protectedDir() const { return root_ + "/bin/protected-plugins"; }
  std::string workDir() const { return root_ + "/work"; }

  // Writes `text` to `path` (relative paths are taken from root()); throws
  // on failure.
  void WriteFile(const std::string& path, const std::string& text) const;
  // The file's contents, or "" when it cannot be read.
  std::string ReadFile(const std::string& path) const;

 private:
  std::string root_;
  bool keep_;
};

// Copies `from` to `to` over whatever is there, keeping the mode; throws on
// failure.
void CopyFile(const std::string& from, const std::string& to);

}  // namespace vz::vztest

#endif  // VZ_TESTING_CORE_INSTALL_H_

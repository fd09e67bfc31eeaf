// Short names of module identifiers, shown in console log lines.
#ifndef VZ_LOG_MODULE_NAMES_H_
#define VZ_LOG_MODULE_NAMES_H_

#include <cstdint>
#include <map>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Thread-safe: plugin threads log while the main thread is still adding the
// names of later plugins. Entries are never removed.
class ModuleNames {
 public:
  // Width of the name column of a console line.
  static constexpr std::size_t kShownLength = 6;

  // False, and nothing changes, when `module` already has a name.
  bool Insert(uint32_t module, std::string name) EXCLUDES(mutex_);
  // Sets or replaces the name of `module`.
  void Set(uint32_t module, std::string name) EXCLUDES(mutex_);
  bool Contains(uint32_t module) const EXCLUDES(mutex_);
  // Copies the first kShownLength bytes of the name into `out` (NUL
  // terminated); "?" for an unknown module. Never inserts.
  void CopyShownName(uint32_t module, char (&out)[kShownLength + 1]) const
      EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::map<uint32_t, std::string> names_ GUARDED_BY(mutex_);
};

}  // namespace vz

#endif  // VZ_LOG_MODULE_NAMES_H_

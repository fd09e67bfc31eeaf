/*
 * Each operation holds the mutex for its whole map access, and a name is copied out under it, so
 * no caller keeps a pointer into a string that Set may replace.
 */
#include "log/module_names.h"

#include <cstring>

namespace vz {

bool ModuleNames::Insert(uint32_t module, std::string name) {
  MutexLock lock(&mutex_);
  return names_.emplace(module, std::move(name)).second;
}

void ModuleNames::Set(uint32_t module, std::string name) {
  MutexLock lock(&mutex_);
  names_[module] = std::move(name);
}

bool ModuleNames::Contains(uint32_t module) const {
  MutexLock lock(&mutex_);
  return names_.count(module) != 0;
}

void ModuleNames::CopyShownName(uint32_t module,
                                char (&out)[kShownLength + 1]) const {
  MutexLock lock(&mutex_);
  auto it = names_.find(module);
  const char* name = it == names_.end() ? "?" : it->second.c_str();
  std::strncpy(out, name, kShownLength);
  // strncpy adds no NUL after a name of six bytes or more.
  out[kShownLength] = '\0';
}

}  // namespace vz

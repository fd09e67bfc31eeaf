#include "plugins/plugin_loader.h"

#include <dlfcn.h>

namespace vz {

void* DynamicLinkerLoader::Open(const std::string& path, std::string& error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "";
  }
  return handle;
}

void* DynamicLinkerLoader::Symbol(void* handle, const char* name) {
  return dlsym(handle, name);
}

void DynamicLinkerLoader::Close(void* handle) { dlclose(handle); }

}  // namespace vz

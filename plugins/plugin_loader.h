// How the host maps a plugin library and finds its entry points.
#ifndef VZ_PLUGINS_PLUGIN_LOADER_H_
#define VZ_PLUGINS_PLUGIN_LOADER_H_

#include <string>

namespace vz {

// Called by the main thread only, one call at a time.
class PluginLoader {
 public:
  virtual ~PluginLoader() = default;
  // The library's handle; null, with the reason in `error`, when it does not
  // load.
  virtual void* Open(const std::string& path, std::string& error) = 0;
  // The address of `name` in the library, null when it has none.
  virtual void* Symbol(void* handle, const char* name) = 0;
  virtual void Close(void* handle) = 0;
};

// dlopen with RTLD_NOW (the reason is dlerror's text), dlsym and dlclose.
class DynamicLinkerLoader : public PluginLoader {
 public:
  void* Open(const std::string& path, std::string& error) override;
  void* Symbol(void* handle, const char* name) override;
  void Close(void* handle) override;
};

}  // namespace vz

#endif  // VZ_PLUGINS_PLUGIN_LOADER_H_

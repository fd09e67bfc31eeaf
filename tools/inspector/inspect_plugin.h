// Inspecting one plugin file in a child process of its own.
#ifndef VZ_TOOLS_INSPECTOR_INSPECT_PLUGIN_H_
#define VZ_TOOLS_INSPECTOR_INSPECT_PLUGIN_H_

#include <chrono>
#include <string>

#include "tools/inspector/inspection.h"

namespace inspector {

struct InspectOptions {
  bool lifecycle = false;  // also threads, Open, Close and Unload
  std::chrono::milliseconds timeout{10000};  // per plugin, then SIGKILL
};

// Forks, runs RunChildHost in the child and collects its report until the
// child ends or the timeout passes. REQUIRES: the caller has no other threads
// (the child goes on after fork without exec).
Inspection InspectPlugin(const std::string& path,
                         const InspectOptions& options);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_INSPECT_PLUGIN_H_

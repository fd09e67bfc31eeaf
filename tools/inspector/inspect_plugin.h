// Inspecting one plugin file in a child process of its own.
#ifndef VZ_TOOLS_INSPECTOR_INSPECT_PLUGIN_H_
#define VZ_TOOLS_INSPECTOR_INSPECT_PLUGIN_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/inspector/feed.h"
#include "tools/inspector/inspection.h"

namespace inspector {

struct InspectOptions {
  bool lifecycle = false;  // also threads, Open, Close and Unload
  std::chrono::milliseconds timeout{10000};  // per plugin, then SIGKILL
  // --run: how long the plugin stays open (0: not at all), and what it is
  // fed meanwhile, in this order. Implies lifecycle; the timeout counts
  // from the run's end.
  int64_t runMs = 0;
  std::vector<Feed> feeds;
};

// Forks, runs RunChildHost in the child and collects its report until the
// child ends or the timeout passes. REQUIRES: the caller has no other threads
// (the child goes on after fork without exec).
Inspection InspectPlugin(const std::string& path,
                         const InspectOptions& options);

// The same for plugins the core would load together, in one child process:
// loaded in the core's load order, opened, (with --run) fed and run, closed
// and unloaded together, events flowing between them. One Inspection per
// plugin, in load order. REQUIRES: as InspectPlugin.
std::vector<Inspection> InspectTogether(std::vector<std::string> paths,
                                        const InspectOptions& options);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_INSPECT_PLUGIN_H_

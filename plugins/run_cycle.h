// The run cycle: the order of the steps from start-up to shut-down around the
// plugins. The core (core/vuzozor.cpp) and the plugin test kit
// (testkit/plugin_harness.cpp) both run it, so a plugin meets the same order
// in a kit test as in the server.
//
// A side is any type with every step below as a member function; a step that
// has nothing to do on one side is written there with an empty body and a
// word on why. A step added here fails to compile on the side that lacks it.
#ifndef VZ_PLUGINS_RUN_CYCLE_H_
#define VZ_PLUGINS_RUN_CYCLE_H_

#include "base/thread_annotations.h"
#include "base/thread_role.h"

namespace vz {

// Runs the whole cycle on the calling thread, which is the main thread; false
// when Prepare fails (nothing else has run then).
template <typename Side>
bool RunCycle(Side& side) REQUIRES(mainThreadRole) {
  // Start-up. What the side needs for itself comes first: a process that
  // lacks it stops before it has read a file or loaded a plugin.
  if (!side.Prepare()) return false;
  side.ReadSettings();
  side.LoadPlugins();
  // The supervisor's identity is what Open tells the plugins.
  side.ConnectSupervisor();
  side.OpenPlugins();
  // After Open, before any plugin thread runs.
  side.NarrowCapabilities();
  side.StartReaders();
  side.StartMonitoring();
  // The settings document reaches open plugins through IOCTL code 2.
  side.PublishSettings();
  side.ReportStarted();

  // Run, until a stop is requested.
  side.DispatchEvents();

  // Shut-down.
  side.ReportStopping();
  side.StopMonitoring();
  // A carrier waiting to post could otherwise keep its plugin's drain in
  // Close waiting for ever, on a block kept by a plugin that closes later.
  side.RefuseClaims();
  side.DrainPackets();
  side.ClosePlugins();
  side.StopIo();
  side.UnloadPlugins();
  side.Finish();
  return true;
}

}  // namespace vz

#endif  // VZ_PLUGINS_RUN_CYCLE_H_

// The throwaway host: what runs in the inspector's child process.
//
// RunChildHost opens the plugins as the core does, one after the other in
// the order given, which is the load order (dlopen with RTLD_NOW), looks up
// the eight entry points, calls Load with a stub event entry and, for a
// lifecycle run or --run, starts the threads each plugin asks for and calls
// Open, Close and Unload in the core's order. Every step is reported as it
// starts and when it returns, one line per write on `reportFd`, so that the
// parent knows how far a plugin got whatever it does to this
// process:
//   step NAME                      NAME: dlopen Load worker Open reader
//                                  Close join-reader join-worker Unload dlclose
//   result NAME RC ERROR NS        the step returned RC, ERROR, after NS ns
//   open-error TEXT                the loader's error text
//   symbols MASK                   bit i: kEntryPoints[i] is exported
//   describe found|name|version|summary TEXT, describe posts|takes KINDS CLASS
//                                  the plugin's description (description.h)
//   load-out HEX                   the 64 bytes of _LoadParmsOut
//   log LEVEL SOURCE TEXT          a log line the plugin sent
//   call KINDS CLASS SOURCE LENGTH any other call of the event entry
//                                  (with --run both go into the trace)
//   trace NS THREAD TEXT           with --run: what happened when, and on
//                                  which thread (NS since the child began)
//   problem SEVERITY TEXT          with --run: an error or warning found
//                                  while it ran
//   crash ... and frame ...        a fatal signal (crash_report.h)
//   done
// With --run the plugins stay open for the run's time between Open and
// Close, fed by a RunSession (run_session.h). With several plugins, each line
// about one of them starts with "@N " (N its place in `paths`); the others
// (trace, done, what cannot be told apart) are about all of them.
// The plugin's standard output goes to standard error, so that it cannot mix
// with the inspector's own output.
#ifndef VZ_TOOLS_INSPECTOR_CHILD_HOST_H_
#define VZ_TOOLS_INSPECTOR_CHILD_HOST_H_

#include <string>
#include <vector>

#include "tools/inspector/inspect_plugin.h"

namespace inspector {

// Never returns: the child ends with _exit once it is done.
[[noreturn]] void RunChildHost(const std::vector<std::string>& paths,
                               int reportFd, const InspectOptions& options);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_CHILD_HOST_H_

// How long the tests and the benchmark wait for the core, in one place.
//
// Each is an upper bound on something that takes a fraction of it on an idle
// machine: a wait that runs out is a failure, so these decide only how long a
// failing run takes to say so. They are generous because sanitizer builds run
// several times slower and ctest runs many cores side by side.
#ifndef VZ_TESTING_TIMEOUTS_H_
#define VZ_TESTING_TIMEOUTS_H_

#include <chrono>

namespace vz::vztest {

using std::chrono::milliseconds;

// One step of a core that has nothing slow to do: its start, its stop, a
// line it logs.
inline constexpr milliseconds kStepWait(10000);
// A step that waits on plugins, settings files or the supervisor pipe.
inline constexpr milliseconds kLongWait(30000);
// A step behind the core's own shut-down waits, or a whole run of a tool.
inline constexpr milliseconds kSlowWait(60000);
// A step of the soak, which keeps the machine busy.
inline constexpr milliseconds kSoakWait(120000);

// ThreadSanitizer's runtime may hold back for good an asynchronous signal
// that reaches a thread outside the calls it treats as blocking: the stop
// helpers send their signal again after this long.
inline constexpr milliseconds kResendEvery(2000);

}  // namespace vz::vztest

#endif  // VZ_TESTING_TIMEOUTS_H_

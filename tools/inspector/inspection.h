// What the inspector learnt about one plugin file. Filled by InspectPlugin
// (from the messages of its child process) and CheckPlugin, read by the
// printers. Plain data, used on the inspector's one thread.
#ifndef VZ_TOOLS_INSPECTOR_INSPECTION_H_
#define VZ_TOOLS_INSPECTOR_INSPECTION_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace inspector {

// The entry points in the order the core looks them up; bit i of
// Inspection::symbols stands for kEntryPoints[i].
inline constexpr const char* kEntryPoints[] = {
    "Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
inline constexpr int kEntryPointCount = 8;
enum EntryPoint { kLoad, kUnload, kOpen, kClose, kRead, kWrite, kSeek, kIoctl };

// The nine kind bits, in the order of _LoadParmsOut.subscriptionMasks.
inline constexpr uint32_t kKindBits[VZ_KIND_COUNT] = {VZ_KIND_TABLE};

// One step the child took: an entry point, a plugin thread, a join.
struct Step {
  std::string name;  // "Load", "worker", "join-worker", "dlclose", ...
  bool returned = false;
  int32_t rc = 0;
  int32_t error = 0;
  int64_t nanoseconds = 0;
};

struct LogLine {
  int32_t level = 0;
  uint32_t source = 0;
  std::string text;
};

// A call the plugin made through the event entry, other than a log line.
struct CoreCall {
  uint32_t kinds = 0;
  uint32_t eventClass = 0;
  uint32_t source = 0;
  uint32_t length = 0;
};

// One line of a --run trace.
struct TraceLine {
  int64_t nanoseconds = 0;  // since the child began
  std::string thread;       // "main", "worker", "reader", "io", "thread-TID"
  std::string text;
};

// One frame of a crash's stack, innermost first.
struct Frame {
  uintptr_t address = 0;
  bool exact = false;  // the faulting instruction; else a return address
  uintptr_t base = 0;  // where its object is mapped
  std::string symbol;  // the exported name dladdr found, or empty
  std::string file;    // its object's file, or empty
  std::string line;    // "file.c:12" from debug information, or empty
  std::string text;    // as printed: "#0 x.so: function+0x1c (file.c:12)"
};

// An event a plugin's description says it posts or takes.
struct DescribedEvent {
  uint32_t kinds = 0;
  uint32_t eventClass = 0;
};

// What a plugin says of itself (VZ_PLUGIN_DESCRIPTION); the core ignores it.
struct Description {
  bool present = false;
  std::string name;
  std::string version;
  std::string summary;
  std::vector<DescribedEvent> posts;
  std::vector<DescribedEvent> takes;
  // A list that could not be read (a warning says so) is not "none".
  bool postsUnreadable = false;
  bool takesUnreadable = false;
};

enum class Ending {
  kFinished,  // the child reported every step
  kCrashed,   // killed by a signal
  kExited,    // exited before it was done (a plugin called exit, say)
  kTimedOut,  // killed by the inspector after the timeout
};

enum class Severity { kWarning, kError };

struct Problem {
  Severity severity;
  std::string text;
};

struct Inspection {
  std::string path;      // as given on the command line
  std::string fileName;  // last component, as the core names the plugin
  bool opened = false;   // dlopen succeeded
  std::string openError;
  unsigned symbols = 0;
  std::vector<Step> steps;  // in the order they started
  bool loadReported = false;
  _LoadParmsOut info{};  // as Load left it, when loadReported
  Description description;
  std::vector<LogLine> logs;
  std::vector<CoreCall> calls;
  bool traced = false;           // a --run: print the trace
  std::vector<TraceLine> trace;  // in time order once collected
  std::size_t traceLeftOut = 0;  // lines dropped from the middle
  std::size_t traceGap = 0;      // where, when traceLeftOut > 0
  // A fatal signal the child reported: which thread, in which entry point
  // ("worker", "reader", "Write", ...; empty when none).
  bool crashReported = false;
  std::string crashThread;
  std::string crashCall;
  std::vector<Frame> frames;
  // Run together with others: the one whose crash ended the run, when it
  // was not this one.
  std::string crashedWith;
  Ending ending = Ending::kFinished;
  // The signal number (kCrashed) or the exit status: for kFinished, the
  // status the child exited with after its report.
  int status = 0;
  std::vector<Problem> problems;

  bool Has(int entryPoint) const { return (symbols >> entryPoint) & 1u; }
  // The step of that name, or null.
  const Step* FindStep(const std::string& name) const;
  // True when Load ran to the end and reported success.
  bool Loaded() const;
  bool Rejected() const;
  // True when the child reported everything and exited with a failure
  // status all the same, which the plugin's report does not show.
  bool FailedAfterReport() const {
    return ending == Ending::kFinished && status != 0;
  }
  int CountOf(Severity severity) const;
};

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_INSPECTION_H_

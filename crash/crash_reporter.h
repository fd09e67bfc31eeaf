// The core's crash report: on SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT,
// and on std::terminate, one line naming the signal (or the exception), the
// thread and the plugin it was in, then a backtrace, each line a level-100
// line of the core beginning "crash: " on the console (when it is a
// terminal) and in syslog. Then the default action, so that a core dump is
// still made and the exit status shows the signal.
//
// Everything the signal handler needs is made beforehand: the outputs, the
// table of mapped objects and plugin symbols, the unwinder. The handler
// itself allocates nothing, takes no lock and calls no stdio or loader
// function. A fault while a report is written goes to the default action.
#ifndef VZ_CRASH_CRASH_REPORTER_H_
#define VZ_CRASH_CRASH_REPORTER_H_

#include <signal.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_role.h"
#include "crash/module_map.h"
#include "crash/report_sink.h"
#include "log/logger.h"

namespace vz {

class CrashReporter {
 public:
  // Lines a report has at most: what rodere keeps of one. The first line
  // and the line that says the backtrace was cut leave the rest to frames;
  // deeper ones are cut.
  static constexpr int kMaxReportLines = 64;
  static constexpr int kMaxFrames = kMaxReportLines - 2;
  // Frames taken beyond those shown: the handler's own and the signal's.
  static constexpr int kHandlerFrames = 8;
  // How long a second thread that crashes waits for the first one's report
  // before its own signal takes its default action.
  static constexpr int kOtherReportWaitMs = 5000;

  struct Options {
    int console = STDOUT_FILENO;
    std::string syslogPath = "/dev/log";
    // The tag of syslog lines and the name of the executable in frames.
    std::string programName = "vuzozor";
  };

  // The reporter's own lines (a table that is full) go to `logger`, from
  // Install on; it may be constructed after the reporter, and must outlive
  // the reporter's last NoteMapping.
  CrashReporter(Logger& logger, const Options& options);
  // Gives the signals and std::terminate back their default handling.
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Main thread, once, before the core starts threads: records what is
  // mapped and takes over the signals and std::terminate. Only one reporter
  // of a process is installed.
  void Install() REQUIRES(mainThreadRole);
  // Main thread: a plugin's library at `path` was mapped; or, with an empty
  // path, some were unmapped.
  void NoteMapping(const std::string& path) REQUIRES(mainThreadRole);

 private:
  static void OnSignal(int signal, siginfo_t* info, void* context);
  [[noreturn]] static void OnTerminate();
  // Async-signal-safe: " on the <thread>[ in plugin '<file>' (<entry>)]".
  void AddThread(ReportLine& line) const;
  // Async-signal-safe: the backtrace, from `pc` on when it is among the
  // frames, else from frame `skip`.
  void WriteBacktrace(const void* pc, int skip);
  void AddPlace(ReportLine& line, uintptr_t address, bool exact) const;
  void Refresh() REQUIRES(mainThreadRole);

  // Read-only after construction.
  // Thread-safe.
  Logger& logger_;
  const std::unique_ptr<ModuleMap> modules_;
  // Written by the reporting thread only.
  ReportSink sink_;
  std::vector<std::string> pluginPaths_ GUARDED_BY(mainThreadRole);
  bool installed_ GUARDED_BY(mainThreadRole) = false;
  // What std::terminate did before Install, given back by the destructor.
  std::terminate_handler previousTerminate_ GUARDED_BY(mainThreadRole) =
      nullptr;

  // The reporter the handlers use; set by Install, cleared by the
  // destructor.
  static std::atomic<CrashReporter*> active_;
};

}  // namespace vz

#endif  // VZ_CRASH_CRASH_REPORTER_H_

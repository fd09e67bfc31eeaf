// The child's side of the report: lines written to the parent, one write
// each, from whatever thread the plugin calls on (see child_host.h for the
// lines). Set up by RunChildHost before the plugin is opened.
#ifndef VZ_TOOLS_INSPECTOR_CHILD_REPORT_H_
#define VZ_TOOLS_INSPECTOR_CHILD_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace inspector {

// Set once, before the plugin is opened; read-only after.
void SetReportFd(int fd, bool trace);
int ReportFd();
// Set once, before the first plugin is opened, when several plugins share
// the process: their file names, by their place in the report. Each line
// about one of them then starts with "@N " (N its place), and each trace
// line of a thread that is in one of them names it.
void SetHostedNames(std::vector<std::string> names);

// One line, one write: lines from plugin threads never interleave.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A "trace" line for --run, stamped with the time since SetReportFd and the
// calling thread's name; nothing when the run is not traced.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool Tracing();

int64_t NowNs();

// The calling thread's name in the trace ("main", "worker", "reader", "io";
// a thread of the plugin's own is "thread-TID"), and the entry point it is
// in, for a crash report. Each thread sets its own; the crash handler reads
// the faulting thread's.
void NameThisThread(const char* name);
const char* ThisThreadName();
void SetCurrentCall(const char* call);
const char* CurrentCall();

// The plugin the calling thread is in, by its place (-1: none), for the
// lines of several plugins; each thread sets its own.
int CurrentPlugin();
class PluginScope {
 public:
  explicit PluginScope(int plugin);
  ~PluginScope();
  PluginScope(const PluginScope&) = delete;
  PluginScope& operator=(const PluginScope&) = delete;

 private:
  const int previous_;
};

// The first bytes of a block: quoted text when they are printable, hex
// otherwise, "..." when there is more.
std::string PayloadView(const void* data, std::size_t length);
// "5 bytes \"hello\"", "0 bytes".
std::string SizeAndView(const void* data, std::size_t length);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_CHILD_REPORT_H_

// The child's side of the report: lines written to the parent, one write
// each, from whatever thread the plugin calls on (see child_host.h for the
// lines). Set up by RunChildHost before the plugin is opened.
#ifndef VZ_TOOLS_INSPECTOR_CHILD_REPORT_H_
#define VZ_TOOLS_INSPECTOR_CHILD_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace inspector {

// Set once, before the plugin is opened; read-only after.
void SetReportFd(int fd, bool trace);
int ReportFd();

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

// The first bytes of a block: quoted text when they are printable, hex
// otherwise, "..." when there is more.
std::string PayloadView(const void* data, std::size_t length);
// "5 bytes \"hello\"", "0 bytes".
std::string SizeAndView(const void* data, std::size_t length);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_CHILD_REPORT_H_

// Where the lines of a crash report go: the console, in the console's line
// form, when it is a terminal, and syslog, as datagrams of facility daemon
// and severity crit on a socket opened beforehand. Set up on the main
// thread; Write is async-signal-safe.
#ifndef VZ_CRASH_REPORT_SINK_H_
#define VZ_CRASH_REPORT_SINK_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

#include "crash/report_line.h"

namespace vz {

// The syslog priority of a report line: LOG_DAEMON | LOG_CRIT.
constexpr int kCrashSyslogPriority = 3 * 8 + 2;

// "<26>Jan  2 15:04:05 tag[pid]: text" (RFC 3164): the time is
// `unixSeconds` shifted by `utcOffsetSeconds`, the local zone's offset.
void FormatSyslogLine(ReportLine& out, int64_t unixSeconds,
                      int64_t utcOffsetSeconds, const char* tag, int pid,
                      const char* text);
// "HH:MM:SS core   text\n", the timestamp in the colour of level 100 and
// the module name in cyan when `colour` is set, at `unixSeconds` UTC.
void FormatConsoleLine(ReportLine& out, int64_t unixSeconds, bool colour,
                       const char* text);

class ReportSink {
 public:
  // `console` is written when it is a terminal; `syslogPath` is connected
  // now, and a missing socket means no syslog lines. `tag` names the
  // program in them.
  ReportSink(int console, const std::string& syslogPath,
             const std::string& tag);
  ~ReportSink();
  ReportSink(const ReportSink&) = delete;
  ReportSink& operator=(const ReportSink&) = delete;

  // Why the syslog socket could not be had, as an errno value: 0 when it
  // was, or when there is none to connect to (ENOENT is not kept).
  int syslogError() const { return syslogError_; }

  // One report line to each output. Async-signal-safe; never waits for a
  // full socket.
  void Write(const ReportLine& text);

 private:
  void SendSyslog(const ReportLine& line);

  // Read-only after construction, but for the syslog descriptor, which
  // only the reporting thread touches after that.
  int console_ = -1;
  bool colour_ = true;
  int syslog_ = -1;
  int syslogError_ = 0;
  sockaddr_un syslogAddress_{};
  socklen_t syslogAddressLength_ = 0;
  char tag_[32];
  int64_t utcOffsetSeconds_ = 0;
};

}  // namespace vz

#endif  // VZ_CRASH_REPORT_SINK_H_

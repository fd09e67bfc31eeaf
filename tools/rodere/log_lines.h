// rodere's output: its own lines and the core's console lines it copies, on
// standard output and standard error, each line starting with its priority.
// The journal reads a priority as "<N>" (sd-daemon's SD_CRIT .. SD_DEBUG);
// a file or a terminal gets an ISO 8601 local time and the priority's word.
#ifndef VZ_TOOLS_RODERE_LOG_LINES_H_
#define VZ_TOOLS_RODERE_LOG_LINES_H_

#include <cstdio>
#include <string_view>

namespace rodere {

// Syslog's priorities, as journalctl -p names them.
enum class Priority {
  kCrit = 2,
  kErr = 3,
  kWarning = 4,
  kInfo = 6,
  kDebug = 7
};

const char* PriorityName(Priority priority);

// The priority of a console line of the core, from the colour its time
// stamp is printed in: the core colours by level band. Lines in no colour
// the core gives (a level out of range, a debugger's lines) are info.
Priority PriorityOfConsoleLine(std::string_view line);

// One of rodere's two output streams. Used by rodere's one thread.
class LogStream {
 public:
  // `journal`: the stream is the journal's (JOURNAL_STREAM names it).
  LogStream(std::FILE* file, bool journal) : file_(file), journal_(journal) {}

  // Writes `text`, which may hold several lines or end in the middle of
  // one: a line that starts gets its prefix, one that goes on gets none.
  void Write(Priority priority, std::string_view text);
  bool journal() const { return journal_; }

 private:
  std::FILE* const file_;
  const bool journal_;
  bool atLineStart_ = true;
};

// Standard output and error; whether each is the journal is decided from
// JOURNAL_STREAM on first use.
LogStream& Out();
LogStream& Err();

// printf-style, one line each, with its line end added.
void Say(Priority priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void Complain(Priority priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// perror's line: "rodere: WHAT: <errno's text>" on standard error, err.
void ComplainErrno(const char* what);

}  // namespace rodere

#endif  // VZ_TOOLS_RODERE_LOG_LINES_H_

// Copies the core's console from the pseudo-terminal it writes to onto
// rodere's standard output.
#ifndef VZ_TOOLS_RODERE_CONSOLE_COPY_H_
#define VZ_TOOLS_RODERE_CONSOLE_COPY_H_

#include <string>

#include "tools/rodere/crash_report.h"
#include "tools/rodere/log_lines.h"

namespace rodere {

// Writes whole lines only, so that they do not mix with rodere's own lines
// on the same output, and drops the colour codes (ESC [ ... m), which mean
// nothing in a file; the colour of a line's time stamp gives its priority
// (log_lines.h). Used by rodere's one thread.
class ConsoleCopy {
 public:
  // Owns `terminal`, the non-blocking master side of the pseudo-terminal.
  // Shows each whole line to `report` (which must outlive the copy), if
  // not null.
  ConsoleCopy(int terminal, CrashReport* report)
      : terminal_(terminal), report_(report) {}
  ~ConsoleCopy();
  ConsoleCopy(const ConsoleCopy&) = delete;
  ConsoleCopy& operator=(const ConsoleCopy&) = delete;

  // The descriptor to poll for input; -1 once the copy has ended.
  int fd() const { return terminal_; }
  // Copies what can be read now. Once no process has the terminal open any
  // more (or reading fails, which is reported), writes out an unfinished
  // last line, closes the terminal and returns false.
  bool CopyAvailable();
  // Whether an unfinished line waits; a prompt, say. Once the terminal has
  // been quiet for a while, WriteUnfinished writes it out as it stands.
  bool HasUnfinished() const { return !pending_.empty(); }
  void WriteUnfinished() { WriteLines(Lines::kAllAsTheyAre); }

 private:
  enum class Lines { kWhole, kAllAsTheyAre, kAllEnded };
  void WriteLines(Lines which);
  void Close();

  int terminal_;
  CrashReport* const report_;
  std::string pending_;  // read, not yet written: an unfinished line
  // The last piece written ended in the middle of a line, which began with
  // `priority_`.
  bool continuing_ = false;
  Priority priority_ = Priority::kInfo;
};

}  // namespace rodere

#endif  // VZ_TOOLS_RODERE_CONSOLE_COPY_H_

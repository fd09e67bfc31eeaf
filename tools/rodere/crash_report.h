// The core's last crash report, as its console showed it: the last run of
// consecutive level-100 lines of the core module whose text begins with
// "crash: ".
#ifndef VZ_TOOLS_RODERE_CRASH_REPORT_H_
#define VZ_TOOLS_RODERE_CRASH_REPORT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rodere/log_lines.h"

namespace rodere {

// Used by rodere's one thread.
class CrashReport {
 public:
  // A report is a signal line and a backtrace; lines past this many are
  // counted, not kept.
  static constexpr std::size_t kMostLines = 64;

  // Looks at one whole console line, its colours already removed.
  void Note(Priority priority, std::string_view line);
  // Forgets the report, for a new start of the core.
  void Clear();

  // The report's message texts, each beginning with "crash: ".
  const std::vector<std::string>& lines() const { return lines_; }
  std::size_t linesLeftOut() const { return linesLeftOut_; }

 private:
  std::vector<std::string> lines_;
  std::size_t linesLeftOut_ = 0;
  bool inReport_ = false;  // the last line noted was part of a report
};

}  // namespace rodere

#endif  // VZ_TOOLS_RODERE_CRASH_REPORT_H_

#include "tools/rodere/crash_report.h"

namespace rodere {
namespace {

// A plain console line of the core: "HH:MM:SS NAME__ TEXT", the module name
// padded to six columns.
constexpr std::size_t kTextAt = 16;

// The message text of a crash report line, or an empty view.
std::string_view ReportText(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.size() <= kTextAt || line[2] != ':' || line[5] != ':' ||
      line[8] != ' ' || line.substr(9, 7) != "core   ") {
    return {};
  }
  std::string_view text = line.substr(kTextAt);
  return text.substr(0, 7) == "crash: " ? text : std::string_view();
}

}  // namespace

void CrashReport::Note(Priority priority, std::string_view line) {
  const std::string_view text =
      priority == Priority::kCrit ? ReportText(line) : std::string_view();
  if (text.empty()) {
    inReport_ = false;
    return;
  }
  if (!inReport_) Clear();
  inReport_ = true;
  if (lines_.size() < kMostLines) {
    lines_.emplace_back(text);
  } else {
    ++linesLeftOut_;
  }
}

void CrashReport::Clear() {
  lines_.clear();
  linesLeftOut_ = 0;
  inReport_ = false;
}

}  // namespace rodere

/*
 * Answers questions about a filled Inspection by walking its steps and problems on each call, so
 * the answers follow later additions.
 */
#include "tools/inspector/inspection.h"

namespace inspector {

const Step* Inspection::FindStep(const std::string& name) const {
  for (const Step& step : steps) {
    if (step.name == name) return &step;
  }
  return nullptr;
}

bool Inspection::Loaded() const {
  const Step* load = FindStep("Load");
  // Success must show twice, in the return code and in the struct's error field.
  return load != nullptr && load->returned && loadReported && load->rc == 0 &&
         info.error == 0;
}

int Inspection::CountOf(Severity severity) const {
  int count = 0;
  for (const Problem& problem : problems) {
    if (problem.severity == severity) ++count;
  }
  return count;
}

bool Inspection::Rejected() const { return CountOf(Severity::kError) > 0; }

}  // namespace inspector

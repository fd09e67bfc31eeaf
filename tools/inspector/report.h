// Printing inspections: readable text, or one JSON object per plugin and line.
#ifndef VZ_TOOLS_INSPECTOR_REPORT_H_
#define VZ_TOOLS_INSPECTOR_REPORT_H_

#include <cstdio>
#include <vector>

#include "tools/inspector/inspection.h"

namespace inspector {

void PrintText(const Inspection& inspection, std::FILE* out);
// "3 plugins: 2 accepted, 1 rejected", after the plugins' text.
void PrintSummary(const std::vector<Inspection>& inspections, std::FILE* out);
void PrintJson(const Inspection& inspection, std::FILE* out);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_REPORT_H_

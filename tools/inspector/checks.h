// What the core would reject or trip over, added to each Inspection as
// Problems: errors where the core would refuse the plugin or the plugin would
// take the core down, warnings where the core would quietly do less than the
// plugin seems to expect.
#ifndef VZ_TOOLS_INSPECTOR_CHECKS_H_
#define VZ_TOOLS_INSPECTOR_CHECKS_H_

#include <chrono>
#include <vector>

#include "tools/inspector/inspection.h"

namespace inspector {

// The checks of one plugin on its own; `timeout` is the one it ran under.
void CheckPlugin(Inspection& inspection, std::chrono::milliseconds timeout);

// Conflicts between plugins meant to be loaded together, taken in the order
// given (the core's load order when they share a directory and are sorted).
void CheckTogether(std::vector<Inspection>& inspections);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_CHECKS_H_

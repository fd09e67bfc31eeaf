// The description a plugin may export (VZ_PLUGIN_DESCRIPTION of
// <vuzozor/plugin.h>), read in the inspector's child process. The core never
// looks it up; the inspector shows it and checks what it says it takes
// against the subscription words.
#ifndef VZ_TOOLS_INSPECTOR_DESCRIPTION_H_
#define VZ_TOOLS_INSPECTOR_DESCRIPTION_H_

namespace inspector {

// Looks the description up in the library `handle` and reports it, as
// "describe ..." lines, or a warning for one that cannot be read. Nothing
// for a plugin without one. Reads only memory that is there: a description
// pointing elsewhere gives a warning, not a crash. Main thread, before Load.
void ReportDescription(void* handle);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_DESCRIPTION_H_

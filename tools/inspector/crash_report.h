// Crash reports from the inspector's child: on a fatal signal the child
// writes, through the report (child_report.h),
//   crash SIGNAL THREAD CALL              the thread and the entry point it
//                                         was in ("-" for none)
//   frame ADDR EXACT BASE SYMBOL FILE     one per stack frame, innermost
//                                         first: the address, 1 when it is
//                                         the faulting instruction itself
//                                         (0: a return address), the load
//                                         address and file of its object, the
//                                         exported name dladdr found ("-")
//   line FILE:LINE                        the source line of the frame
//                                         before, where debug information
//                                         has one
// and then dies of the signal, so that the parent sees how it ended. The
// parent names the frames from the files' symbol tables (elf_symbols.h).
#ifndef VZ_TOOLS_INSPECTOR_CRASH_REPORT_H_
#define VZ_TOOLS_INSPECTOR_CRASH_REPORT_H_

namespace inspector {

// Once, on the child's main thread, before the plugin is opened.
void InstallCrashReport();

// Gives the calling thread a stack of its own for the handler, so that a
// stack overflow is reported too, freed when the thread ends. Each thread
// the child starts calls it.
void UseCrashStack();

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_CRASH_REPORT_H_

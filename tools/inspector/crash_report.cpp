#include "tools/inspector/crash_report.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdlib>

#include "tools/inspector/child_report.h"

#ifdef VZ_HAVE_BACKTRACE
#include <backtrace.h>
#endif

namespace inspector {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 48;
constexpr std::size_t kCrashStackBytes = 64 * 1024;

// The calling thread's crash stack. The thread may crash at any time until
// it ends, so the stack goes with the thread: one still running when the
// process ends keeps it, held where a leak checker looks.
class CrashStack {
 public:
  CrashStack() = default;
  CrashStack(const CrashStack&) = delete;
  CrashStack& operator=(const CrashStack&) = delete;
  ~CrashStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory_);
  }

  void Use() {
    if (memory_ != nullptr) return;
    memory_ = std::malloc(kCrashStackBytes);
    if (memory_ == nullptr) return;
    stack_t stack{};
    stack.ss_sp = memory_;
    stack.ss_size = kCrashStackBytes;
    sigaltstack(&stack, nullptr);
  }

 private:
  void* memory_ = nullptr;
};

thread_local CrashStack crashStack;

void* FaultingAddress(void* context) {
  const auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return reinterpret_cast<void*>(machine->gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<void*>(machine->gregs[REG_EIP]);
#else
  (void)machine;
  return nullptr;
#endif
}

#ifdef VZ_HAVE_BACKTRACE
// Made at installation; read by the handler only, on one thread: a second
// fault ends the process (SA_RESETHAND).
backtrace_state* lines = nullptr;

void IgnoreError(void*, const char*, int) {}  // no debug information

int TakeFirstLine(void* data, uintptr_t, const char* file, int line,
                  const char*) {
  if (file == nullptr || line <= 0) return 0;  // try the next (inlined) one
  Report("line %s:%d", file, line);
  *static_cast<bool*>(data) = true;
  return 1;
}

void ReportLine(const char* at) {
  if (lines == nullptr) return;
  bool found = false;
  backtrace_pcinfo(lines, reinterpret_cast<uintptr_t>(at), TakeFirstLine,
                   IgnoreError, &found);
}
#else
void ReportLine(const char*) {}
#endif

void ReportFrame(void* address, bool exact) {
  Dl_info object{};
  // A return address may be the last byte of a function that never
  // returns: look up the call instead.
  const char* at = static_cast<const char*>(address) - (exact ? 0 : 1);
  if (dladdr(at, &object) == 0 || object.dli_fname == nullptr) {
    Report("frame %p %d 0 - ?", address, exact ? 1 : 0);
    return;
  }
  Report("frame %p %d %p %s %s", address, exact ? 1 : 0, object.dli_fbase,
         object.dli_sname != nullptr ? object.dli_sname : "-",
         object.dli_fname);
  ReportLine(at);
}

// The process is lost anyway: the calls below are not all async-signal-safe,
// but backtrace's library was loaded at installation, and a second fault
// in here ends the process with the default action (SA_RESETHAND).
void OnFatalSignal(int signal, siginfo_t*, void* context) {
  const char* call = CurrentCall();
  Report("crash %d %s %s", signal, ThisThreadName(),
         call != nullptr ? call : "-");
  void* pc = FaultingAddress(context);
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // Frames up to the faulting one belong to this handler and the signal
  // trampoline; without the faulting address among them all are shown.
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == pc) {
      first = i + 1;
      break;
    }
  }
  if (pc != nullptr) ReportFrame(pc, true);
  for (int i = first; i < count; ++i) {
    if (first == 0 && i < 1) continue;  // this handler itself
    ReportFrame(frames[i], false);
  }
  raise(signal);
}

}  // namespace

void InstallCrashReport() {
  void* warmUp[2];
  backtrace(warmUp, 2);  // loads the unwinder now, not inside the handler
#ifdef VZ_HAVE_BACKTRACE
  lines = backtrace_create_state(nullptr, 0, IgnoreError, nullptr);
#endif
  UseCrashStack();
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

void UseCrashStack() {
  stack_t stack{};
  // A sanitizer's runtime gives each thread one, which it unmaps itself
  // when the thread ends: replacing it would make that fail.
  if (sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0) {
    return;
  }
  crashStack.Use();
}

}  // namespace inspector

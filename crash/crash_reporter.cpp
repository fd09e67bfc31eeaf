#include "crash/crash_reporter.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <typeinfo>

#include "abi/entry_point_call.h"
#include "base/thread_label.h"

namespace vz {

std::atomic<CrashReporter*> CrashReporter::active_{nullptr};

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The thread writing a report, 0 while none is.
std::atomic<long> reportingThread{0};

// True when the calling thread may write the report; false when it is the
// one writing it already (a fault in the report) or another one's report
// has not ended within CrashReporter::kOtherReportWaitMs.
bool EnterReport() {
  const long self = syscall(SYS_gettid);
  for (int waited = 0; waited <= CrashReporter::kOtherReportWaitMs;
       waited += 10) {
    long none = 0;
    if (reportingThread.compare_exchange_strong(none, self)) return true;
    if (none == self) return false;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

void RestoreDefault(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// A fault made by an instruction comes again when the handler returns, now
// with the default action and the faulting thread's own state in the core
// dump; a signal that was sent is sent again.
void TakeDefaultAction(int signal, const siginfo_t* info) {
  RestoreDefault(signal);
  if (info == nullptr || info->si_code <= 0 || signal == SIGABRT) {
    raise(signal);
  }
}

const void* ProgramCounter(const void* context) {
  if (context == nullptr) return nullptr;
  const auto& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(machine.gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<const void*>(machine.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(machine.pc);
#else
  (void)machine;
  return nullptr;
#endif
}

bool HasFaultAddress(int signal, int code) {
  return code > 0 && (signal == SIGSEGV || signal == SIGBUS ||
                      signal == SIGILL || signal == SIGFPE);
}

}  // namespace

CrashReporter::CrashReporter(Logger& logger, const Options& options)
    : logger_(logger),
      modules_(std::make_unique<ModuleMap>(options.programName.c_str())),
      sink_(options.console, options.syslogPath, options.programName) {}

CrashReporter::~CrashReporter() {
  CrashReporter* self = this;
  if (!active_.compare_exchange_strong(self, nullptr)) return;
  std::set_terminate(previousTerminate_);
  for (int signal : kFatalSignals) RestoreDefault(signal);
}

void CrashReporter::Install() {
  mainThreadRole.AssertHeld();
  if (installed_) return;
  installed_ = true;
  // The unwinder is loaded on the first backtrace: now, not in a handler.
  void* warmUp[2];
  backtrace(warmUp, 2);
  Refresh();
  CrashReporter* none = nullptr;
  if (!active_.compare_exchange_strong(none, this)) return;
  previousTerminate_ = std::set_terminate(OnTerminate);
  if (sink_.syslogError() != 0) {
    char text[128];
    logger_.Log(VZ_LEVEL_WARNING, "crash reports will not reach syslog: %s",
                strerror_r(sink_.syslogError(), text, sizeof text));
  }
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  // NODEFER: a fault inside the handler comes back to it, which sends it
  // to the default action at once.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

void CrashReporter::NoteMapping(const std::string& path) {
  mainThreadRole.AssertHeld();
  if (!path.empty()) pluginPaths_.push_back(path);
  Refresh();
}

void CrashReporter::Refresh() {
  const ModuleMap::Refusals refusals = modules_->Refresh(pluginPaths_);
  if (refusals.modules != 0) {
    logger_.Log(VZ_LEVEL_WARNING,
                "crash reports will not name %zu mapped objects: the table of "
                "%zu is full",
                refusals.modules, ModuleMap::kMaxModules);
  }
  for (const std::string& path : refusals.symbolTables) {
    logger_.Log(VZ_LEVEL_WARNING,
                "crash reports show the frames of %s as offsets only: the "
                "symbol table of %zu symbols is full",
                path.c_str(), ModuleMap::kMaxSymbols);
  }
}

void CrashReporter::AddThread(ReportLine& line) const {
  const char* label = CurrentThreadLabel();
  if (label != nullptr) {
    line.Add(" on the ").Add(label);
  } else {
    line.Add(" on an unnamed thread");
  }
  const PluginEntryPoint entry = CallingEntryPoint();
  if (entry == nullptr) return;
  const ModuleMap::Place place =
      modules_->Find(reinterpret_cast<uintptr_t>(entry));
  if (place.module == nullptr) {
    line.Add(" in a plugin entry point at ")
        .Hex(reinterpret_cast<uintptr_t>(entry));
    return;
  }
  line.Add(" in plugin '").Add(place.module).Add("' (");
  if (place.symbol != nullptr && place.symbolOffset == 0) {
    line.Add(place.symbol);
  } else {
    line.Add("entry point at +").Hex(place.moduleOffset);
  }
  line.Add(")");
}

// "in 'x.so'+0x1139 (Symbol+0x9)", "in 'x.so'+0x1139 (no symbol)" or "in no
// known object". A return address is looked up by the call before it, as
// it may be the first byte after a function that does not return.
void CrashReporter::AddPlace(ReportLine& line, uintptr_t address,
                             bool exact) const {
  const uintptr_t lookup = exact || address == 0 ? address : address - 1;
  const ModuleMap::Place place = modules_->Find(lookup);
  if (place.module == nullptr) {
    line.Add("in no known object");
    return;
  }
  const uintptr_t back = address - lookup;
  line.Add("in '").Add(place.module).Add("'+").Hex(place.moduleOffset + back);
  if (place.symbol == nullptr) {
    line.Add(" (no symbol)");
    return;
  }
  line.Add(" (").Add(place.symbol).Add("+").Hex(place.symbolOffset + back);
  line.Add(")");
}

void CrashReporter::WriteBacktrace(const void* pc, int skip) {
  void* frames[kMaxFrames + kHandlerFrames + 1];
  const int count =
      backtrace(frames, static_cast<int>(sizeof frames / sizeof frames[0]));
  int first = skip;
  for (int i = 0; pc != nullptr && i < count; ++i) {
    if (frames[i] == pc) {
      first = i;
      break;
    }
  }
  int shown = 0;
  ReportLine line;
  if (pc != nullptr && (first >= count || frames[first] != pc)) {
    // The unwinder did not get past the signal: the faulting frame at
    // least, then what it found.
    line.Add("crash: #0 ").Hex(reinterpret_cast<uintptr_t>(pc)).Add(" ");
    AddPlace(line, reinterpret_cast<uintptr_t>(pc), true);
    sink_.Write(line);
    shown = 1;
  }
  int i = first;
  for (; i < count && shown < kMaxFrames; ++i, ++shown) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    line.Clear();
    line.Add("crash: #").Decimal(static_cast<uint64_t>(shown)).Add(" ");
    line.Hex(address).Add(" ");
    AddPlace(line, address, frames[i] == pc);
    sink_.Write(line);
  }
  if (i < count) {
    line.Clear();
    line.Add("crash: the backtrace is cut after ")
        .Decimal(static_cast<uint64_t>(kMaxFrames))
        .Add(" frames");
    sink_.Write(line);
  }
}

void CrashReporter::OnSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  CrashReporter* self = active_.load(std::memory_order_acquire);
  if (self == nullptr || !EnterReport()) {
    TakeDefaultAction(signal, info);
    errno = savedErrno;
    return;
  }
  ReportLine line;
  const char* name = SignalName(signal);
  line.Add("crash: signal ");
  if (name != nullptr) {
    line.Add(name);
  } else {
    line.Decimal(static_cast<uint64_t>(signal));
  }
  const int code = info != nullptr ? info->si_code : 0;
  const char* codeName = SignalCodeName(signal, code);
  line.Add(" (");
  if (codeName != nullptr) {
    line.Add(codeName);
  } else {
    line.Add("code ").Decimal(static_cast<uint64_t>(code));
  }
  if (info != nullptr && HasFaultAddress(signal, code)) {
    line.Add(", fault address ")
        .Hex(reinterpret_cast<uintptr_t>(info->si_addr));
  } else if (info != nullptr && code <= 0) {
    line.Add(", sent by pid ").Decimal(static_cast<uint64_t>(info->si_pid));
  }
  line.Add(")");
  self->AddThread(line);
  const void* pc = ProgramCounter(context);
  if (pc != nullptr) {
    line.Add("; the address ").Hex(reinterpret_cast<uintptr_t>(pc));
    line.Add(" is ");
    self->AddPlace(line, reinterpret_cast<uintptr_t>(pc), true);
  }
  self->sink_.Write(line);
  self->WriteBacktrace(pc, 1);
  TakeDefaultAction(signal, info);
  errno = savedErrno;
}

void CrashReporter::OnTerminate() {
  CrashReporter* self = active_.load(std::memory_order_acquire);
  // The abort below is the end of this report, not a crash of its own.
  RestoreDefault(SIGABRT);
  if (self == nullptr || !EnterReport()) std::abort();
  ReportLine line;
  line.Add("crash: std::terminate");
  self->AddThread(line);
  // Not a signal handler: naming the exception may allocate.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    line.Add(" without an active exception");
  } else {
    int status = -1;
    char* readable =
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    line.Add(" with an exception of type ")
        .Add(status == 0 && readable != nullptr ? readable : type->name());
    std::free(readable);
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& error) {
      line.Add(": ").Add(error.what());
    } catch (...) {
    }
  }
  self->sink_.Write(line);
  self->WriteBacktrace(nullptr, 1);
  std::abort();
}

}  // namespace vz

#include "tools/inspector/checks.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vuzozor/plugin.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipc/packet_action.h"
#include "plugins/plugin_file_trust.h"

namespace inspector {
namespace {

void AddProblem(Inspection& inspection, Severity severity, const char* format,
                va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  inspection.problems.push_back({severity, text});
}

// The attribute counts parameters from 1: the format is the second, its arguments start at the
// third. It lets the compiler check each call's arguments against the format.
__attribute__((format(printf, 2, 3))) void Error(Inspection& inspection,
                                                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  AddProblem(inspection, Severity::kError, format, args);
  va_end(args);
}

__attribute__((format(printf, 2, 3))) void Warn(Inspection& inspection,
                                                const char* format, ...) {
  va_list args;
  va_start(args, format);
  AddProblem(inspection, Severity::kWarning, format, args);
  va_end(args);
}

// Only the two entry points that run on threads of their own count. The join-worker and
// join-reader steps do not, since there it is the main thread that waits.
bool IsThread(const std::string& step) {
  return step == "worker" || step == "reader";
}

// The step the plugin was in when it went wrong: the last one that did not
// return, preferring the main thread's steps to the plugin's own threads.
const Step* StuckStep(const Inspection& inspection) {
  // A later unreturned step replaces an earlier one unless it is a thread step and the earlier one
  // is not. With worker, Open and reader all unreturned, in that order, worker is taken first,
  // Open replaces it and reader leaves Open in place.
  const Step* stuck = nullptr;
  for (const Step& step : inspection.steps) {
    if (step.returned) continue;
    if (stuck == nullptr || !IsThread(step.name) || IsThread(stuck->name)) {
      stuck = &step;
    }
  }
  return stuck;
}

// The result is a phrase that follows a verb in CheckEnding's messages, as in "crashed in Open". A
// null step means that every recorded step returned.
std::string Where(const Step* step) {
  if (step == nullptr) return "after its last step";
  if (step->name == "dlopen") return "while the library was being opened";
  if (step->name == "dlclose") return "while the library was being closed";
  if (step->name == "join-worker") return "in its worker thread after Close";
  if (step->name == "join-reader") return "in its reader thread after Close";
  if (IsThread(step->name)) return "in its " + step->name + " thread";
  return "in " + step->name;
}

// Where the crash report says the fault was, or empty when it does not know.
std::string CrashSite(const Inspection& inspection) {
  if (!inspection.crashReported) return "";
  const std::string& call = inspection.crashCall;
  const std::string& thread = inspection.crashThread;
  if (call == "worker" || call == "reader") return "in its " + call + " thread";
  // Settings and supervisor packets both arrive through IOCTL, so the call's name alone can't tell
  // them apart; the name of the crashing thread does.
  if (call == "IOCTL" && thread == "io") {
    return "in IOCTL code 4 (a supervisor packet)";
  }
  if (call == "IOCTL") return "in IOCTL code 2 (a configuration)";
  if (!call.empty()) return "in " + call;
  // No entry point was being called here, so the thread's name is all there is to go by:
  // "thread-1234" gives 1234, the text after the seven characters of the prefix.
  if (thread.rfind("thread-", 0) == 0) {
    return "in a thread of its own (" + thread.substr(7) + ")";
  }
  // Empty makes CheckEnding keep the place it worked out from the steps.
  return "";
}

void CheckEnding(Inspection& inspection, std::chrono::milliseconds timeout) {
  const Step* stuck = StuckStep(inspection);
  std::string where = Where(stuck);
  if (inspection.ending == Ending::kCrashed) {
    const std::string site = CrashSite(inspection);
    if (!site.empty()) where = site;
  }
  switch (inspection.ending) {
    case Ending::kFinished:
      return;
    case Ending::kCrashed:
      if (!inspection.crashedWith.empty()) {
        Warn(inspection, "the run ended %s: %s crashed (signal %d, %s)",
             where.c_str(), inspection.crashedWith.c_str(), inspection.status,
             strsignal(inspection.status));
        return;
      }
      Error(inspection,
            "crashed %s: signal %d (%s); in the core this "
            "takes the whole process down",
            where.c_str(), inspection.status, strsignal(inspection.status));
      return;
    case Ending::kExited:
      Error(inspection,
            "ended the process %s (exit status %d); in the "
            "core this ends the core",
            where.c_str(), inspection.status);
      return;
    case Ending::kTimedOut:
      break;
  }
  const long long seconds = timeout.count() / 1000;
  if (stuck != nullptr && stuck->name.rfind("join-", 0) == 0) {
    Error(inspection,
          "its %s thread did not return within %lld s of "
          "Close: the core would wait for it for ever at shut-down",
          stuck->name.c_str() + 5, seconds);
    return;
  }
  Error(inspection, "did not return %s within %lld s", where.c_str(), seconds);
}

void CheckFileName(Inspection& inspection) {
  // Only the text from the last dot counts, and case matters: "a.so.1" yields ".1" and "a.SO"
  // yields ".SO", so both are refused.
  const std::size_t dot = inspection.fileName.rfind('.');
  if (dot == std::string::npos || inspection.fileName.substr(dot) != ".so") {
    Error(inspection,
          "the core loads only files whose name ends in "
          "\".so\", so it would never load this one");
  }
}

// The core's own rule for a core run as root, on the file where it lies.
// A file that is not there is the loader's to report.
void CheckFileTrust(Inspection& inspection) {
  struct stat status;
  if (::geteuid() != 0 || ::stat(inspection.path.c_str(), &status) != 0) {
    return;
  }
  const std::size_t slash = inspection.path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                          : inspection.path.substr(0, slash);
  for (const vz::PluginFileFinding& finding :
       vz::CheckPluginFileTrust(inspection.path, folder)) {
    if (finding.refuse) {
      Error(inspection, "%s: a core running as root refuses it",
            finding.text.c_str());
    } else {
      Warn(inspection, "%s: a core running as root loads it with a warning",
           finding.text.c_str());
    }
  }
}

void CheckIdentifier(Inspection& inspection) {
  const uint32_t id = inspection.info.pluginId;
  if (id == VZ_CORE_MODULE_ID) {
    Error(inspection,
          "identifier 0x80000000 is the core's own: the core "
          "rejects the plugin");
  } else if (id == 0) {
    Warn(inspection,
         "identifier 0: the events and log lines it sends "
         "with it as source are taken for direct requests");
  } else if (id == VZ_HEAD_PLUGIN_ID) {
    Warn(inspection,
         "identifier 0x00060000: the core puts the plugin at "
         "the head of its list, so it opens first and gets every event "
         "first");
  } else if (id == VZ_RESIDENT_PLUGIN_ID) {
    Warn(inspection,
         "identifier 0x00470000: the core keeps the library "
         "mapped after Unload");
  }
}

void CheckEntryPoints(Inspection& inspection) {
  const _LoadParmsOut& info = inspection.info;
  if (info.wantsWorker && !inspection.Has(kIoctl)) {
    Warn(inspection,
         "wantsWorker is set but it has no IOCTL: the core "
         "starts no worker thread");
  }
  if (info.wantsReader && !inspection.Has(kRead)) {
    Warn(inspection,
         "wantsReader is set but it has no Read: the core "
         "starts no reader thread");
  }
  if (info.wantsEvents && !inspection.Has(kWrite)) {
    Warn(inspection,
         "wantsEvents is set but it has no Write: the core "
         "delivers it no events");
  }
  if ((info.wantsWorker || info.wantsReader) && !inspection.Has(kClose)) {
    Warn(inspection,
         "it asks for a thread but has no Close: nothing tells "
         "the thread to return, and the core waits for it at shut-down");
  }
  if (!inspection.Has(kIoctl)) {
    Warn(inspection,
         "no IOCTL: it gets neither the core's documents "
         "(settings, report) nor the supervisor's packets for plugin "
         "number 0x%03X",
         vz::PluginNumberOf(info.pluginId));
  }
}

void CheckSubscriptions(Inspection& inspection) {
  const _LoadParmsOut& info = inspection.info;
  // Word i belongs to the kind in kKindBits[i], so both arrays must keep the same order.
  for (int i = 0; i < 9; ++i) {
    const uint32_t word = info.subscriptionMasks[i];
    if (i == 5) continue;  // also the close key, whatever wantsEvents says
    if (word != 0 && !info.wantsEvents) {
      Warn(inspection,
           "the subscription word for kind 0x%03X is set but "
           "wantsEvents is 0: the core delivers it no events",
           kKindBits[i]);
    }
    // This needs wantsEvents set and the test above needs it clear, so a word gets at most one of
    // the two warnings.
    if ((word & 0x01000000u) && info.wantsEvents) {
      Warn(inspection,
           "the subscription word for kind 0x%03X has bit "
           "0x01000000, which no event matches: class bits 24..30 match "
           "word bits 25..31 (class 0x01000010 needs 0x02000010)",
           kKindBits[i]);
    }
  }
}

// The events its description says it takes that the core would not deliver:
// no subscription word of their kinds holds their class's match value. Kind
// bits outside the nine (configurations, kind 0x100) are not checked.
void CheckDescription(Inspection& inspection) {
  const _LoadParmsOut& info = inspection.info;
  for (const DescribedEvent& event : inspection.description.takes) {
    bool subscribable = false, delivered = false;
    const uint32_t match = VZ_DELIVERY_MATCH(event.eventClass);
    for (int i = 0; i < 9; ++i) {
      if ((event.kinds & kKindBits[i]) == 0 || i == 5) continue;
      subscribable = true;
      delivered = delivered || (info.wantsEvents &&
                                (info.subscriptionMasks[i] & match) == match);
    }
    if (!subscribable || delivered) continue;
    Warn(inspection,
         "its description says it takes kinds 0x%03X class 0x%08X, but "
         "%s: the core delivers it none of them",
         event.kinds, event.eventClass,
         info.wantsEvents ? "no subscription word of those kinds matches "
                            "that class"
                          : "wantsEvents is 0");
  }
}

// The loader's text for a file of the other word size names the class it
// wants; the hint names the inspector of that size.
std::string OtherWidthHint(const std::string& loaderText) {
  constexpr bool k64 = sizeof(void*) == 8;
  const std::string other =
      std::string("wrong ELF class: ELFCLASS") + (k64 ? "32" : "64");
  if (loaderText.find(other) == std::string::npos) return "";
  return k64 ? "; this is the 64-bit inspector: use the 32-bit one, "
               "build-i386/vuzozor-inspect or bin/vuzozor-inspect of the "
               "32-bit SDK (guide, section 11)"
             : "; this is the 32-bit inspector: use the 64-bit one, "
               "build/vuzozor-inspect or bin/vuzozor-inspect of the 64-bit "
               "SDK (guide, section 2)";
}

// Results of the lifecycle calls that the core only logs or records.
void CheckLifecycle(Inspection& inspection) {
  // A step that is absent or never returned has no result to judge; one that never returned is
  // left to CheckEnding.
  if (const Step* open = inspection.FindStep("Open");
      open != nullptr && open->returned && open->rc != 0) {
    Warn(inspection,
         "Open returned %d: the core keeps the plugin and "
         "reports OpenCode %d in plugins.xml",
         open->rc, open->rc);
  }
  for (const char* name : {"Close", "Unload"}) {
    const Step* step = inspection.FindStep(name);
    if (step == nullptr || !step->returned) continue;
    if (step->rc != 0 || step->error != 0) {
      Warn(inspection,
           "%s returned %d, error %d: the core logs it and goes "
           "on",
           name, step->rc, step->error);
    }
  }
}

}  // namespace

void CheckPlugin(Inspection& inspection, std::chrono::milliseconds timeout) {
  CheckFileName(inspection);
  CheckFileTrust(inspection);
  CheckEnding(inspection, timeout);
  if (!inspection.opened) {
    if (!inspection.openError.empty()) {
      Error(inspection, "the core cannot open it: %s%s",
            inspection.openError.c_str(),
            OtherWidthHint(inspection.openError).c_str());
    }
    return;
  }
  if (!inspection.Has(kLoad)) {
    Error(inspection,
          "no Load entry point, so the core rejects it (is it "
          "exported unmangled? use VZ_EXPORT)");
    return;
  }
  if (!inspection.loadReported) return;  // it went wrong inside Load
  if (!inspection.Loaded()) {
    const Step* load = inspection.FindStep("Load");
    Error(inspection,
          "Load returned %d, error %d: the core rejects the "
          "plugin",
          load->rc, inspection.info.error);
    return;
  }
  CheckIdentifier(inspection);
  CheckEntryPoints(inspection);
  CheckSubscriptions(inspection);
  CheckDescription(inspection);
  CheckLifecycle(inspection);
}

void CheckTogether(std::vector<Inspection>& inspections) {
  for (std::size_t later = 1; later < inspections.size(); ++later) {
    Inspection& plugin = inspections[later];
    if (!plugin.Loaded() || plugin.Rejected()) continue;
    const uint32_t id = plugin.info.pluginId;
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      const Inspection& other = inspections[earlier];
      if (!other.Loaded() || other.Rejected()) continue;
      if (other.info.pluginId == id) {
        Error(plugin,
              "identifier 0x%08X is also %s's: the core keeps the "
              "plugin it loads first and rejects the other",
              id, other.fileName.c_str());
        break;
      }
      if (vz::PluginNumberOf(other.info.pluginId) == vz::PluginNumberOf(id)) {
        Warn(plugin,
             "plugin number 0x%03X is also %s's: supervisor "
             "packets for it go to the one loaded first",
             vz::PluginNumberOf(id), other.fileName.c_str());
      }
    }
  }
}

}  // namespace inspector

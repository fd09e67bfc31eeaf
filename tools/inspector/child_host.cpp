#include "tools/inspector/child_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "abi/block_words.h"
#include "abi/call_blocks.h"
#include "abi/plugin_list.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "tools/inspector/child_report.h"
#include "tools/inspector/crash_report.h"
#include "tools/inspector/description.h"
#include "tools/inspector/inspection.h"
#include "tools/inspector/run_session.h"
#include "tools/rodere/block_text.h"

namespace inspector {
namespace {

constexpr std::size_t kMaxLogText = 511;  // the core cuts its lines there too

// The run of --run, when there is one: set on the main thread before the
// plugin's first thread starts and cleared after its last call.
std::atomic<RunSession*> session{nullptr};
// The plugins of this process, set before the first is opened: what tells
// who calls, by the identifiers of those the host took.
std::atomic<const std::vector<ChildPlugin>*> hosted{nullptr};

// The plugin the host took with identifier `source`, or null.
const ChildPlugin* Accepted(uint32_t source) {
  const std::vector<ChildPlugin>* plugins = hosted.load();
  if (plugins == nullptr || source == 0) return nullptr;
  for (const ChildPlugin& plugin : *plugins) {
    if (plugin.accepted.load(std::memory_order_acquire) == source) {
      return &plugin;
    }
  }
  return nullptr;
}

// Each problem once, however often a plugin repeats the call: the trace
// shows every call, the report each text once.
class ProblemsOnce {
 public:
  void Report(const std::string& text) EXCLUDES(mutex_) {
    {
      vz::MutexLock lock(&mutex_);
      if (reported_.size() >= kMaxTexts || !reported_.insert(text).second) {
        return;
      }
    }
    inspector::Report("problem warning %s", text.c_str());
  }

 private:
  static constexpr std::size_t kMaxTexts = 64;
  vz::Mutex mutex_;
  std::set<std::string> reported_ GUARDED_BY(mutex_);
};
ProblemsOnce blockWordProblems;

// As the kit names the caller of a bad call.
std::string NameOf(uint32_t source) {
  if (const ChildPlugin* plugin = Accepted(source)) return plugin->fileName;
  char name[32];
  std::snprintf(name, sizeof name, "module 0x%08X", source);
  return name;
}

// The kit's check of the size and version words of the blocks.
void CheckBlockWords(const _EventParmsIn& in, const _EventParmsOut& out) {
  for (const vz::BlockWordFault& fault : vz::FindBlockWordFaults(in, out)) {
    const std::string text =
        DescribeBlockWordFault(NameOf(in.source), in.kinds, fault);
    Trace("problem: %s", text.c_str());
    blockWordProblems.Report(text);
  }
}

// The log text on one line, as much of it as the core would print.
std::string OneLine(const void* data, uint32_t length) {
  if (data == nullptr) return "";
  const char* text = static_cast<const char*>(data);
  std::size_t limit =
      length != 0 && length < kMaxLogText ? length : kMaxLogText;
  std::string line(text, strnlen(text, limit));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line;
}

// What the plugin asked of the core, into the trace.
void TraceCall(const _EventParmsIn& in) {
  if (in.kinds == VZ_KINDS_SEND) {
    // As rodere prints it: the header words, then the rest.
    const std::string block =
        in.data == nullptr
            ? SizeAndView(nullptr, 0)
            : rodere::BlockText(static_cast<const uint8_t*>(in.data), in.length,
                                false);
    Trace("send to the supervisor, %s", block.c_str());
  } else if (in.source == 0 && in.kinds == VZ_KINDS_CANCEL) {
    Trace("cancel of stream %u", in.stream);
  } else if (in.source == 0) {
    Trace(
        "direct request kinds 0x%03X class 0x%08X stream %u, %s (not "
        "carried out by the inspector)",
        in.kinds, in.class_, in.stream,
        SizeAndView(in.data, in.length).c_str());
  } else if (in.kinds != VZ_KINDS_RELEASE) {
    Trace(
        "post kinds 0x%03X class 0x%08X source 0x%08X stream %u level %d, "
        "%s",
        in.kinds, in.class_, in.source, in.stream, in.level,
        SizeAndView(in.data, in.length).c_str());
  }
}

// The event entry the plugin gets: it reports what it is asked and, like the
// core, frees the blocks handed over for the supervisor or given back.
int32_t StubEventEntry(_EventParmsIn* in, _EventParmsOut* out) {
  if (in == nullptr) return 0;
  // A thread the host runs in a plugin knows which; the plugin's own
  // threads are told by the source they give.
  int place = CurrentPlugin();
  if (place < 0) {
    const ChildPlugin* caller = Accepted(in->source);
    place = caller != nullptr            ? caller->place
            : hosted.load()->size() == 1 ? 0
                                         : -1;
  }
  PluginScope scope(place);
  if (out != nullptr) CheckBlockWords(*in, *out);
  const bool logLine = in->source != 0 && (in->kinds & VZ_KIND_LOG) &&
                       (in->class_ & VZ_CLASS_LOG);
  RunSession* run = session.load();
  int32_t result = VZ_RESULT_DONE;
  if (logLine) {
    const std::string text = OneLine(in->data, in->length);
    // A run's trace carries them, however many a busy plugin sends.
    if (Tracing()) {
      Trace("log level %d: %s", in->level, text.c_str());
    } else {
      Report("log %d %u %s", in->level, in->source, text.c_str());
    }
    if (in->level == VZ_LEVEL_DEBUG) return 0;  // the core leaves `result`
  } else {
    if (Tracing()) {
      TraceCall(*in);
    } else {
      Report("call %u %u %u %u", in->kinds, in->class_, in->source, in->length);
    }
    if (in->kinds == VZ_KINDS_SEND) {
      std::free(in->data);
    } else if (in->kinds == VZ_KINDS_RELEASE) {
      if (run != nullptr) {
        result = run->Release(in->data, place);
      } else {
        std::free(in->data);
      }
    } else if (run != nullptr && in->source != 0) {
      run->Post(*in);
    }
  }
  if (out != nullptr) out->result = result;
  return 0;
}

// Calls one entry point as the step `name`, reporting start and result.
int32_t Call(const char* name, PluginEntryPoint entry, void* in, void* out,
             const int32_t* error) {
  Report("step %s", name);
  Trace("%s", name);
  SetCurrentCall(name);
  const int64_t started = NowNs();
  const int32_t rc = entry(in, out);
  const int64_t took = NowNs() - started;
  SetCurrentCall(nullptr);
  const int32_t err = error != nullptr ? *error : 0;
  Report("result %s %d %d %lld", name, rc, err, static_cast<long long>(took));
  if (error != nullptr) {
    Trace("%s returned %d, error %d", name, rc, err);
  } else {
    Trace("%s returned %d", name, rc);
  }
  return rc;
}

void RunWorker(PluginEntryPoint ioctl, int place) {
  PluginScope scope(place);
  NameThisThread("worker");
  UseCrashStack();
  _IoctlParmsIn in;
  _IoctlParmsOut out;
  vz::FillIoctlBlocks(in, out, VZ_IOCTL_WORKER);
  Trace("IOCTL code 1 (worker)");
  SetCurrentCall("worker");
  const int64_t started = NowNs();
  const int32_t rc = ioctl(&in, &out);
  const int64_t took = NowNs() - started;
  SetCurrentCall(nullptr);
  Report("result worker %d %d %lld", rc, out.error,
         static_cast<long long>(took));
  Trace("IOCTL code 1 (worker) returned %d, error %d", rc, out.error);
}

void RunReader(PluginEntryPoint read, int place) {
  PluginScope scope(place);
  NameThisThread("reader");
  UseCrashStack();
  _ReadParmsIn in;
  _ReadParmsOut out;
  vz::FillReadBlocks(in, out);
  Trace("Read (reader)");
  SetCurrentCall("reader");
  const int64_t started = NowNs();
  const int32_t rc = read(&in, &out);
  const int64_t took = NowNs() - started;
  SetCurrentCall(nullptr);
  Report("result reader %d 0 %lld", rc, static_cast<long long>(took));
  Trace("Read (reader) returned %d", rc);
}

bool CallLoad(ChildPlugin& plugin) {
  _LoadParmsIn in;
  // The handle is opaque to plugins and never handed back.
  vz::FillLoadBlocks(in, plugin.info, &plugin, StubEventEntry);
  const int32_t rc = Call("Load", plugin.entries[kLoad], &in, &plugin.info,
                          &plugin.info.error);
  char hex[sizeof plugin.info * 2 + 1];
  const auto* bytes = reinterpret_cast<const unsigned char*>(&plugin.info);
  for (std::size_t i = 0; i < sizeof plugin.info; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  }
  Report("load-out %s", hex);
  return rc == 0 && plugin.info.error == 0;
}

void Join(std::thread& thread, const char* name) {
  if (!thread.joinable()) return;
  Report("step %s", name);
  Trace("waiting for the %s thread", name + 5);
  const int64_t started = NowNs();
  thread.join();
  Report("result %s 0 0 %lld", name, static_cast<long long>(NowNs() - started));
  Trace("the %s thread ended", name + 5);
}

// Calls an entry point that takes fresh blocks, when the plugin has it; the
// out-block's error, where it has one, is reported with the result.
template <typename In, typename Out>
void CallWithFreshBlocks(const char* name, PluginEntryPoint entry) {
  if (entry == nullptr) return;
  In in;
  Out out;
  vz::ResetBlock(in);
  vz::ResetBlock(out);
  const int32_t* error = nullptr;
  if constexpr (requires { out.error; }) error = &out.error;
  Call(name, entry, &in, &out, error);
}

// The process's threads now, by thread id.
std::set<long> Threads() {
  std::set<long> threads;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return threads;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') threads.insert(std::atol(entry->d_name));
  }
  closedir(tasks);
  return threads;
}

std::string ThreadName(long tid) {
  char path[64], name[64] = "";
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
  if (FILE* file = std::fopen(path, "re")) {
    if (std::fgets(name, sizeof name, file) == nullptr) name[0] = '\0';
    std::fclose(file);
  }
  name[strcspn(name, "\n")] = '\0';
  return std::to_string(tid) + " (" + name + ")";
}

// False once the thread has ended, even while its entry is still listed.
bool Running(long tid) {
  char path[64], stat[512] = "";
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  const bool read = std::fgets(stat, sizeof stat, file) != nullptr;
  std::fclose(file);
  // "TID (NAME) STATE ...": the name may hold anything, the state follows
  // its last parenthesis.
  const char* end = std::strrchr(stat, ')');
  return !read || end == nullptr ||
         (end[1] == ' ' && end[2] != 'Z' && end[2] != 'X');
}

// Threads the plugin started itself and left running after Unload. A thread
// just joined may still be listed for a moment: a few looks before it counts.
// True when there are any.
bool ReportThreadsLeft(const std::set<long>& before, bool resident) {
  std::string left;
  int count = 0;
  for (int look = 0; look < 20; ++look) {
    left.clear();
    count = 0;
    for (long tid : Threads()) {
      if (before.count(tid) != 0 || !Running(tid)) continue;
      left += (count++ ? ", " : "") + ThreadName(tid);
    }
    if (count == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Trace("still running after Unload: %s", left.c_str());
  if (resident) {
    Report(
        "problem warning %d thread%s it started still ran after Unload: "
        "%s",
        count, count == 1 ? "" : "s", left.c_str());
  } else {
    Report(
        "problem error %d thread%s it started still ran after Unload: %s; "
        "the core unmaps the library under them, which crashes it",
        count, count == 1 ? "" : "s", left.c_str());
  }
  return true;
}

// A plugin the host took, and the threads it gives it.
struct TakenPlugin {
  ChildPlugin* plugin;
  std::thread worker;
  std::thread reader;
};

// Threads, Open, Close, Unload and the release of the libraries, in the order
// the core runs them; with a run between Open and Close. The workers run
// already: the core starts each with its Load.
void RunLifecycle(std::vector<TakenPlugin>& list, RunSession* run,
                  const std::set<long>& threadsBefore) {
  for (TakenPlugin& running : list) {
    PluginScope scope(running.plugin->place);
    CallWithFreshBlocks<_OpenParmsIn, _OpenParmsOut>(
        "Open", running.plugin->entries[kOpen]);
  }
  for (TakenPlugin& running : list) {
    ChildPlugin& plugin = *running.plugin;
    if (!plugin.info.wantsReader || plugin.entries[kRead] == nullptr) continue;
    PluginScope scope(plugin.place);
    Report("step reader");
    running.reader =
        std::thread(RunReader, plugin.entries[kRead], plugin.place);
  }
  if (run != nullptr) run->Run();
  std::stable_sort(list.begin(), list.end(),
                   [](const TakenPlugin& a, const TakenPlugin& b) {
                     return vz::ClosesBefore(a.plugin->info, b.plugin->info);
                   });
  for (TakenPlugin& running : list) {
    PluginScope scope(running.plugin->place);
    CallWithFreshBlocks<_CloseParmsIn, _CloseParmsOut>(
        "Close", running.plugin->entries[kClose]);
  }
  bool resident = true;
  for (TakenPlugin& running : list) {
    PluginScope scope(running.plugin->place);
    Join(running.reader, "join-reader");
    Join(running.worker, "join-worker");
    CallWithFreshBlocks<_UnloadParmsIn, _UnloadParmsOut>(
        "Unload", running.plugin->entries[kUnload]);
    resident =
        resident && running.plugin->info.pluginId == VZ_RESIDENT_PLUGIN_ID;
  }
  bool threadsLeft = false;
  if (run != nullptr) {
    run->ReportKept();
    threadsLeft = ReportThreadsLeft(threadsBefore, resident);
  }
  for (TakenPlugin& running : list) {
    ChildPlugin& plugin = *running.plugin;
    PluginScope scope(plugin.place);
    // Unmapping the code under them would only add a crash to the report.
    if (threadsLeft) {
      Trace("dlclose left out: the library stays mapped for those threads");
    } else if (plugin.info.pluginId != VZ_RESIDENT_PLUGIN_ID) {
      Report("step dlclose");
      Trace("dlclose");
      const int rc = dlclose(plugin.handle);
      Report("result dlclose %d 0 0", rc);
    }
  }
}

// Opens the library and calls its Load, as the core does; true when Load
// succeeded.
bool OpenAndLoad(const std::string& path, ChildPlugin& plugin) {
  // Without a slash the loader would search its library path instead.
  const std::string file =
      path.find('/') == std::string::npos ? "./" + path : path;
  Report("step dlopen");
  plugin.handle = dlopen(file.c_str(), RTLD_NOW);
  if (plugin.handle == nullptr) {
    const char* reason = dlerror();
    Report("result dlopen -1 0 0");
    Report("open-error %s", reason != nullptr ? reason : "");
    return false;
  }
  Report("result dlopen 0 0 0");
  unsigned symbols = 0;
  for (int i = 0; i < kEntryPointCount; ++i) {
    plugin.entries[i] = reinterpret_cast<PluginEntryPoint>(
        dlsym(plugin.handle, kEntryPoints[i]));
    if (plugin.entries[i] != nullptr) symbols |= 1u << i;
  }
  Report("symbols %u", symbols);
  ReportDescription(plugin.handle);
  return plugin.entries[kLoad] != nullptr && CallLoad(plugin);
}

// Whether the host takes a plugin whose Load succeeded, by the core's rules
// (the parent's checks say why not).
bool Takes(const ChildPlugin& plugin, const std::vector<TakenPlugin>& list) {
  const uint32_t id = plugin.info.pluginId;
  if (id == VZ_CORE_MODULE_ID) return false;
  for (const TakenPlugin& running : list) {
    if (running.plugin->info.pluginId == id) return false;
  }
  return true;
}

}  // namespace

void RunChildHost(const std::vector<std::string>& paths, int fd,
                  const InspectOptions& options) {
  SetReportFd(fd, options.runMs > 0);
  NameThisThread("main");
  InstallCrashReport();
  dup2(STDERR_FILENO, STDOUT_FILENO);
  // A sanitizer's runtime starts its helper thread with the process's first
  // thread: let that happen now, so that it is not taken for the plugin's.
  std::thread([] {}).join();
  const std::set<long> threadsBefore = Threads();

  // Never resized: plugin threads read it.
  std::vector<ChildPlugin> plugins(paths.size());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    plugins[i].fileName = paths[i].substr(paths[i].rfind('/') + 1);
    plugins[i].place = static_cast<int>(i);
    names.push_back(plugins[i].fileName);
  }
  SetHostedNames(std::move(names));
  hosted.store(&plugins);

  const bool lifecycle = options.lifecycle || options.runMs > 0;
  // Before the first Load: what a plugin posts from then on is queued, as
  // the core queues it, and delivered once the plugins are open. The
  // plugins' own threads may still call in after the run: the session
  // stays until the process ends.
  std::vector<ChildPlugin*> order;  // the list, final before the run
  RunSession* run = nullptr;
  if (options.runMs > 0) {
    run = new RunSession(order, options.feeds, options.runMs);
    session.store(run);
  }
  std::vector<TakenPlugin> list;
  for (ChildPlugin& plugin : plugins) {
    PluginScope scope(plugin.place);
    // The core would stop at a failed Load or at its own identifier.
    if (!OpenAndLoad(paths[static_cast<std::size_t>(plugin.place)], plugin) ||
        !lifecycle || !Takes(plugin, list)) {
      continue;
    }
    plugin.accepted.store(plugin.info.pluginId, std::memory_order_release);
    TakenPlugin running{&plugin, {}, {}};
    if (plugin.info.wantsWorker && plugin.entries[kIoctl] != nullptr) {
      Report("step worker");
      running.worker =
          std::thread(RunWorker, plugin.entries[kIoctl], plugin.place);
    }
    if (plugin.info.pluginId == VZ_HEAD_PLUGIN_ID) {
      list.insert(list.begin(), std::move(running));
    } else {
      list.push_back(std::move(running));
    }
  }
  for (TakenPlugin& taken : list) order.push_back(taken.plugin);
  if (!list.empty()) RunLifecycle(list, run, threadsBefore);
  Report("done");
  _exit(0);
}

}  // namespace inspector

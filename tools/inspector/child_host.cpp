#include "tools/inspector/child_host.h"

#include <dlfcn.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "abi/call_blocks.h"
#include "tools/inspector/inspection.h"

namespace inspector {
namespace {

constexpr std::size_t kMaxLogText = 511;  // the core cuts its lines there too

// Set once before the plugin is opened; plugin threads only read it.
int reportFd = -1;

// One line, one write: lines from plugin threads never interleave.
void Report(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0) return;
  if (length > static_cast<int>(sizeof line) - 2) {
    length = static_cast<int>(sizeof line) - 2;
  }
  line[length++] = '\n';
  for (const char* at = line; length > 0;) {
    ssize_t n = write(reportFd, at, static_cast<std::size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    length -= static_cast<int>(n);
  }
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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

// The event entry the plugin gets: it reports what it is asked and, like the
// core, frees the blocks handed over for the supervisor or given back.
int32_t StubEventEntry(_EventParmsIn* in, _EventParmsOut* out) {
  if (in == nullptr) return 0;
  const bool logLine = in->source != 0 && (in->kinds & VZ_KIND_LOG) &&
                       (in->class_ & VZ_CLASS_LOG);
  if (logLine) {
    Report("log %d %u %s", in->level, in->source,
           OneLine(in->data, in->length).c_str());
    if (in->level == VZ_LEVEL_DEBUG) return 0;  // the core leaves `result`
  } else {
    Report("call %u %u %u %u", in->kinds, in->class_, in->source, in->length);
  }
  if (in->kinds == VZ_KINDS_SEND || in->kinds == VZ_KINDS_RELEASE) {
    std::free(in->data);
  }
  if (out != nullptr) out->result = VZ_RESULT_DONE;
  return 0;
}

// Calls one entry point as the step `name`, reporting start and result.
int32_t Call(const char* name, PluginEntryPoint entry, void* in, void* out,
             const int32_t* error) {
  Report("step %s", name);
  const int64_t started = Now();
  const int32_t rc = entry(in, out);
  Report("result %s %d %d %lld", name, rc, error != nullptr ? *error : 0,
         static_cast<long long>(Now() - started));
  return rc;
}

struct Plugin {
  void* handle = nullptr;
  PluginEntryPoint entries[kEntryPointCount] = {};
  _LoadParmsOut info{};
};

void RunWorker(PluginEntryPoint ioctl) {
  _IoctlParmsIn in;
  _IoctlParmsOut out;
  FillIoctlBlocks(in, out, VZ_IOCTL_WORKER);
  const int64_t started = Now();
  const int32_t rc = ioctl(&in, &out);
  Report("result worker %d %d %lld", rc, out.error,
         static_cast<long long>(Now() - started));
}

void RunReader(PluginEntryPoint read) {
  _ReadParmsIn in;
  _ReadParmsOut out;
  FillReadBlocks(in, out);
  const int64_t started = Now();
  const int32_t rc = read(&in, &out);
  Report("result reader %d 0 %lld", rc,
         static_cast<long long>(Now() - started));
}

bool CallLoad(Plugin& plugin) {
  _LoadParmsIn in;
  // The handle is opaque to plugins and never handed back.
  FillLoadBlocks(in, plugin.info, &plugin, StubEventEntry);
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
  const int64_t started = Now();
  thread.join();
  Report("result %s 0 0 %lld", name, static_cast<long long>(Now() - started));
}

// Calls an entry point that takes fresh blocks, when the plugin has it; the
// out-block's error, where it has one, is reported with the result.
template <typename In, typename Out>
void CallWithFreshBlocks(const char* name, PluginEntryPoint entry) {
  if (entry == nullptr) return;
  In in;
  Out out;
  ResetBlock(in);
  ResetBlock(out);
  const int32_t* error = nullptr;
  if constexpr (requires { out.error; }) error = &out.error;
  Call(name, entry, &in, &out, error);
}

// Threads, Open, Close, Unload and the release of the library, in the order
// the core runs them for one plugin.
void RunLifecycle(Plugin& plugin) {
  PluginEntryPoint* e = plugin.entries;
  std::thread worker, reader;
  if (plugin.info.wantsWorker && e[kIoctl] != nullptr) {
    Report("step worker");
    worker = std::thread(RunWorker, e[kIoctl]);
  }
  CallWithFreshBlocks<_OpenParmsIn, _OpenParmsOut>("Open", e[kOpen]);
  if (plugin.info.wantsReader && e[kRead] != nullptr) {
    Report("step reader");
    reader = std::thread(RunReader, e[kRead]);
  }
  CallWithFreshBlocks<_CloseParmsIn, _CloseParmsOut>("Close", e[kClose]);
  Join(reader, "join-reader");
  Join(worker, "join-worker");
  CallWithFreshBlocks<_UnloadParmsIn, _UnloadParmsOut>("Unload", e[kUnload]);
  if (plugin.info.pluginId != VZ_RESIDENT_PLUGIN_ID) {
    Report("step dlclose");
    const int rc = dlclose(plugin.handle);
    Report("result dlclose %d 0 0", rc);
  }
}

}  // namespace

void RunChildHost(const std::string& path, int fd, bool lifecycle) {
  reportFd = fd;
  dup2(STDERR_FILENO, STDOUT_FILENO);

  Plugin plugin;
  // Without a slash the loader would search its library path instead.
  const std::string file =
      path.find('/') == std::string::npos ? "./" + path : path;
  Report("step dlopen");
  plugin.handle = dlopen(file.c_str(), RTLD_NOW);
  if (plugin.handle == nullptr) {
    const char* reason = dlerror();
    Report("result dlopen -1 0 0");
    Report("open-error %s", reason != nullptr ? reason : "");
    Report("done");
    _exit(0);
  }
  Report("result dlopen 0 0 0");

  unsigned symbols = 0;
  for (int i = 0; i < kEntryPointCount; ++i) {
    plugin.entries[i] = reinterpret_cast<PluginEntryPoint>(
        dlsym(plugin.handle, kEntryPoints[i]));
    if (plugin.entries[i] != nullptr) symbols |= 1u << i;
  }
  Report("symbols %u", symbols);
  // The core would stop at a failed Load or at its own identifier.
  if (plugin.entries[kLoad] != nullptr && CallLoad(plugin) && lifecycle &&
      plugin.info.pluginId != VZ_CORE_MODULE_ID) {
    RunLifecycle(plugin);
  }
  Report("done");
  _exit(0);
}

}  // namespace inspector

// A plugin that writes down, for each call, the capability sets of the thread
// the core called it on: NAME.log beside the library.
#include <dlfcn.h>
#include <vuzozor/plugin.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace {

// Appends a line with the calling thread's capabilities, user and group ids to a log file on the
// worker, packet, reader and close calls. Load must run first, since it sets the log path and asks
// for the worker and the reader. Those two calls then block until Close sets isClosed and wakes
// them.
std::mutex mutex;
std::condition_variable closed;
bool isClosed = false;  // guarded by mutex
std::string logPath;    // set in Load

void RecordCapabilities(const char* call) {
  // thread-self, unlike self, names the calling thread, and Linux keeps credentials per thread.
  std::ifstream status("/proc/thread-self/status");
  std::string effective, permitted, uid, gid, groups;
  for (std::string line; std::getline(status, line);) {
    auto value = [&line](const char* key, std::string& out) {
      // The extra 1 skips the tab after the colon.
      if (line.rfind(key, 0) == 0) out = line.substr(std::strlen(key) + 1);
    };
    value("CapEff:", effective);
    value("CapPrm:", permitted);
    value("Uid:", uid);
    value("Gid:", gid);
    value("Groups:", groups);
  }
  std::lock_guard<std::mutex> lock(mutex);
  // The temporary stream closes at the end of the statement, so the line is written out before the
  // mutex is released.
  std::ofstream(logPath, std::ios::app)
      << call << " CapEff=" << effective << " CapPrm=" << permitted
      << " Uid=" << uid << " Gid=" << gid << " Groups=" << groups << "\n";
}

void WaitForClose() {
  std::unique_lock<std::mutex> lock(mutex);
  // Returns at once if Close has already set the flag.
  closed.wait(lock, [] { return isClosed; });
}

}  // namespace

VZ_ENTRY(Load)(void*, void* out) {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&RecordCapabilities), &info);
  logPath = std::string(info.dli_fname) + ".log";
  auto* result = static_cast<_LoadParmsOut*>(out);
  result->pluginId = 0x00010000;  // plugin number 1: packets to 0x001xxxxx
  result->wantsWorker = 1;
  result->wantsReader = 1;
  return 0;
}

VZ_ENTRY(IOCTL)(void* in, void*) {
  if (static_cast<_IoctlParmsIn*>(in)->code == VZ_IOCTL_WORKER) {
    RecordCapabilities("worker");
    WaitForClose();
  } else if (static_cast<_IoctlParmsIn*>(in)->code == VZ_IOCTL_PACKET) {
    RecordCapabilities("packet");
  }
  return 0;
}

VZ_ENTRY(Read)(void*, void*) {
  RecordCapabilities("reader");
  WaitForClose();
  return 0;
}

VZ_ENTRY(Close)(void*, void*) {
  // Stays outside the block below because it locks the same non-recursive mutex.
  RecordCapabilities("close");
  {
    std::lock_guard<std::mutex> lock(mutex);
    isClosed = true;
  }
  closed.notify_all();
  return 0;
}

// heartbeat: the smallest useful plugin.
//
// It asks the core for a worker thread and, from it, logs a line and posts a
// small status event once a second until Close tells the worker to return.
// Everything it knows about the core comes from the plugin headers (the
// helpers of <vuzozor/plugin.h> fill the blocks); the console example shows
// the other end, a plugin that subscribes to the beats.
#include <vuzozor/plugin.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

// The identifier is the source of every event and log line the plugin sends;
// its bits 16..27 are the plugin number that supervisor packets address.
constexpr uint32_t kPluginId = 0x00100000;  // plugin number 0x010
// The beats go out as status events (kind 0x004) of this class: a
// subscriber's word for VZ_KIND_STATUS must contain 0x100 to get them.
constexpr uint32_t kStatusClass = 0x00000100;

// The core's entry and the identifier, kept by Load before any thread.
vuzozor::Plugin plugin;

std::mutex mutex;
std::condition_variable closing;
bool closed = false;  // guarded by mutex

// The core copies `text` before Post returns, so a stack buffer is fine.
void PostBeat(unsigned beat) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "beat %u", beat);
  plugin.Post(VZ_KIND_STATUS, kStatusClass, text,
              static_cast<uint32_t>(length));
}

}  // namespace

// What the inspector shows of it; the core never reads it.
VZ_PLUGIN_DESCRIPTION("heartbeat", "1.0",
                      "Logs and posts a beat once a second from its worker",
                      VZ_POSTS(VZ_EVENT(VZ_KIND_STATUS, kStatusClass),
                               VZ_EVENT(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT)),
                      VZ_TAKES());

VZ_ENTRY(Load)(void* in, void* out) {
  static_cast<_LoadParmsOut*>(out)->wantsWorker = 1;  // IOCTL code 1, a thread
  return plugin.Load(in, out, kPluginId);
}

// IOCTL also receives the core's documents (code 2) and supervisor packets
// for plugin number 0x010 (code 4); this plugin has no use for them.
VZ_ENTRY(IOCTL)(void* in, void*) {
  if (static_cast<_IoctlParmsIn*>(in)->code != VZ_IOCTL_WORKER) return 0;
  std::unique_lock<std::mutex> lock(mutex);
  for (unsigned beat = 1; !closed; ++beat) {
    if (closing.wait_for(lock, std::chrono::seconds(1),
                         [] { return closed; })) {
      break;
    }
    lock.unlock();  // never call the core while holding our own lock
    // Log lines travel as log events; the core prints them and, unless the
    // level is 0, delivers them to the plugins that subscribe to kind 0x040.
    plugin.Log(VZ_LEVEL_INFO, "heartbeat %u", beat);
    PostBeat(beat);
    lock.lock();
  }
  return 0;
}

// Close must make the worker return: the core joins it before Unload.
VZ_ENTRY(Close)(void*, void*) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
  }
  closing.notify_all();
  return 0;
}

VZ_ENTRY(Open)(void*, void*) { return 0; }
VZ_ENTRY(Unload)(void*, void*) { return 0; }

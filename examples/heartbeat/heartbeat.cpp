// heartbeat: the smallest useful plugin.
//
// It asks the core for a worker thread and, from it, logs a line and posts a
// small status event once a second until Close tells the worker to return.
// Everything it knows about the core comes from the plugin header; the
// console example shows the other end, a plugin that subscribes to the beats.
#include <vuzozor/plugin_api.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The identifier is the source of every event and log line the plugin sends;
// its bits 16..27 are the plugin number that supervisor packets address.
constexpr uint32_t kPluginId = 0x00100000;  // plugin number 0x010
// The beats go out as kind 3 events of this class: a subscriber's kind-3
// word must contain 0x100 to get them.
constexpr uint32_t kStatusClass = 0x00000100;

PluginEventEntry coreEntry = nullptr;  // set in Load, before any thread

std::mutex mutex;
std::condition_variable closing;
bool closed = false;  // guarded by mutex

// Hands one event to the core. The core copies `data` before it returns, so
// a stack buffer is fine.
void Post(uint32_t kinds, uint32_t eventClass, int32_t level, const void* data,
          uint32_t length) {
  _EventParmsIn event{};
  event.size = sizeof event;
  event.version = 1;
  event.length = length;
  event.data = const_cast<void*>(data);
  event.source = kPluginId;
  event.kinds = kinds;
  event.class_ = eventClass;
  event.level = level;
  _EventParmsOut result{};
  result.size = sizeof result;
  result.version = 1;
  coreEntry(&event, &result);
}

// Log lines travel as log events; the core prints them and, unless the level
// is 0, delivers them to the plugins that subscribe to kind 0x040.
void Log(int32_t level, const char* text) {
  Post(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, level, text,
       static_cast<uint32_t>(std::strlen(text) + 1));
}

void PostBeat(unsigned beat) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "beat %u", beat);
  Post(VZ_KIND_3, kStatusClass, 0, text, static_cast<uint32_t>(length));
}

}  // namespace

VZ_EXPORT int32_t Load(void* in, void* out) {
  coreEntry = static_cast<_LoadParmsIn*>(in)->eventEntry;
  auto* result = static_cast<_LoadParmsOut*>(out);
  result->pluginId = kPluginId;
  result->wantsWorker = 1;  // the core runs IOCTL code 1 on a new thread
  return 0;
}

// IOCTL also receives the core's documents (code 2) and supervisor packets
// for plugin number 0x010 (code 4); this plugin has no use for them.
VZ_EXPORT int32_t IOCTL(void* in, void*) {
  if (static_cast<_IoctlParmsIn*>(in)->code != VZ_IOCTL_WORKER) return 0;
  std::unique_lock<std::mutex> lock(mutex);
  for (unsigned beat = 1; !closed; ++beat) {
    if (closing.wait_for(lock, std::chrono::seconds(1),
                         [] { return closed; })) {
      break;
    }
    lock.unlock();  // never call the core while holding our own lock
    char text[48];
    std::snprintf(text, sizeof text, "heartbeat %u", beat);
    Log(VZ_LEVEL_INFO, text);
    PostBeat(beat);
    lock.lock();
  }
  return 0;
}

// Close must make the worker return: the core joins it before Unload.
VZ_EXPORT int32_t Close(void*, void*) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
  }
  closing.notify_all();
  return 0;
}

VZ_EXPORT int32_t Open(void*, void*) { return 0; }
VZ_EXPORT int32_t Unload(void*, void*) { return 0; }

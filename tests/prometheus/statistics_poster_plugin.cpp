// A stand-in for the core's statistics document: posts one of the form the
// core posts (kind 0x004, class 0x01000020) from its worker thread every
// VZ_TEST_STATISTICS_INTERVAL_MS milliseconds (500 when unset), its
// counters growing by one to three a document, and itself as the plugin
// listed. Built against the public plugin header only.
#include <vuzozor/plugin.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kPosterId = 0x00530000u;

vuzozor::Plugin plugin;

// Set in Open before the worker reads it; the worker waits on `closed`.
std::mutex mutex;
std::condition_variable changed;
bool opened = false;
bool closed = false;
long intervalMs = 500;

std::string Document(uint64_t n, long interval) {
  const std::string k = std::to_string(n);
  return "<?xml ?><kDVR><Statistics ID=\"-2147483648\" Time=\"" +
         std::to_string(std::time(nullptr)) +
         "\" Version=\"test\" UptimeMs=\"" + std::to_string(n * interval) +
         "\" IntervalMs=\"" + std::to_string(interval) +
         "\"><Queue Events=\"1\" EventsHighest=\"2\" Bytes=\"100\" Dropped=\"" +
         k + "\"/><Console LinesDropped=\"0\"/><Memory HeapBytes=\"" +
         std::to_string(1000000 + n) +
         "\" LimitBytes=\"268435456\" Throttling=\"0\"/><Supervisor "
         "PacketsReceived=\"0\" PacketsSent=\"0\" BytesReceived=\"0\" "
         "BytesSent=\"0\" SendsRefused=\"0\"/><Plugin ID=\"" +
         std::to_string(static_cast<int32_t>(kPosterId)) +
         "\" Name=\"statistics_poster\" File=\"statistics_poster.so\" "
         "Posted=\"" +
         k + "\" RefusedBound=\"0\" RefusedThrottling=\"0\" Deliveries=\"" +
         std::to_string(2 * n) + "\" BlocksKept=\"0\" Writes=\"" +
         std::to_string(3 * n) + "\" WriteTimeUs=\"" + std::to_string(100 * n) +
         "\" WriteLongestUs=\"100\" Stalls=\"0\" PacketsForwarded=\"0\" "
         "Sends=\"0\"/></Statistics></kDVR>";
}

}  // namespace

VZ_ENTRY(Load)(void* in, void* out) {
  const int32_t result = plugin.Load(in, out, kPosterId);
  if (result != 0) return result;
  static_cast<_LoadParmsOut*>(out)->wantsWorker = 1;
  return 0;
}

VZ_ENTRY(Open)(void*, void*) {
  const char* interval = std::getenv("VZ_TEST_STATISTICS_INTERVAL_MS");
  std::lock_guard<std::mutex> lock(mutex);
  if (interval != nullptr && std::atol(interval) > 0) {
    intervalMs = std::atol(interval);
  }
  opened = true;
  changed.notify_all();
  return 0;
}

VZ_ENTRY(Close)(void*, void*) {
  std::lock_guard<std::mutex> lock(mutex);
  closed = true;
  changed.notify_all();
  return 0;
}

VZ_ENTRY(Unload)(void*, void*) { return 0; }

VZ_ENTRY(IOCTL)(void* in, void*) {
  if (static_cast<const _IoctlParmsIn*>(in)->code != VZ_IOCTL_WORKER) return 0;
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [] { return opened || closed; });
  for (uint64_t n = 1; !closed; ++n) {
    const long interval = intervalMs;
    lock.unlock();
    const std::string text = Document(n, interval);
    plugin.Post(VZ_KIND_STATUS, VZ_CLASS_STATISTICS, text.data(),
                static_cast<uint32_t>(text.size()));
    lock.lock();
    changed.wait_for(lock, std::chrono::milliseconds(interval),
                     [] { return closed; });
  }
  return 0;
}

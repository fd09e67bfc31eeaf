// Bench holder: keeps the blocks of its own events, to measure what held
// blocks cost. From its worker thread it posts VZBENCH_HOLD events of
// VZBENCH_PAYLOAD bytes (a bounded number ahead of the deliveries) and keeps
// each copy in Write; it samples the process's resident memory and the
// heap's own figure before and after, times the release of every block, then
// posts and keeps the same number again and leaves them held, for the leak
// report at shut-down. It writes its result line to VZBENCH_RESULT, which the
// driver completes with the shut-down times.
#include <dlfcn.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kHolderId = 0x00300000;
// Events posted and not yet kept, at most: keeps the queue small, so that
// the memory figures are the held blocks'.
constexpr uint64_t kWindow = 4096;

PluginEventEntry core = nullptr;
std::atomic<bool> opened{false};
std::atomic<bool> closing{false};

// Sized by the worker before its first post, which the event queue orders
// before the Write that fills a slot (main thread); the worker reads a slot
// only below `keptCount`, which Write publishes after filling it.
std::vector<void*> slots;
std::atomic<uint64_t> keptCount{0};

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000ll + now.tv_nsec;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 0);
}

void Nap(long ns) {
  timespec pause{0, ns};
  nanosleep(&pause, nullptr);
}

long ResidentKib() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the heap has handed out: tcmalloc's own count when the core runs on
// it, else the C library's; -1 when neither tells.
double HeapBytes() {
  using Property = int (*)(const char*, size_t*);
  static const auto property = reinterpret_cast<Property>(
      dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  size_t bytes = 0;
  if (property != nullptr &&
      property("generic.current_allocated_bytes", &bytes) != 0) {
    return static_cast<double>(bytes);
  }
  const struct mallinfo2 info = mallinfo2();
  const double used = static_cast<double>(info.uordblks + info.hblkhd);
  return used > 0 ? used : -1;
}

// Posts `count` events and waits until Write has kept them all; false when
// the core refused one or is closing.
bool Fill(uint64_t count, uint32_t payload) {
  std::vector<unsigned char> block(payload, 0x5a);
  keptCount.store(0);
  for (uint64_t k = 0; k < count; ++k) {
    while (k - keptCount.load(std::memory_order_acquire) >= kWindow) {
      if (closing.load(std::memory_order_relaxed)) return false;
      sched_yield();
    }
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.length = payload;
    event.data = block.data();
    event.source = kHolderId;
    event.kinds = VZ_KIND_3;
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    core(&event, &out);
    if (out.result != VZ_RESULT_DONE) return false;
  }
  while (keptCount.load(std::memory_order_acquire) < count) {
    if (closing.load()) return false;
    Nap(20000);
  }
  return true;
}

// Gives every kept block back; the number of releases the core refused.
uint64_t ReleaseAll(uint64_t count) {
  uint64_t refused = 0;
  for (uint64_t i = 0; i < count; ++i) {
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.data = slots[i];
    event.source = kHolderId;
    event.kinds = VZ_KINDS_RELEASE;
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    core(&event, &out);
    if (out.result != VZ_RESULT_DONE) ++refused;
  }
  return refused;
}

void WriteResult(const std::string& line) {
  const char* path = std::getenv("VZBENCH_RESULT");
  const std::string result = path == nullptr ? "bench.result" : path;
  // Written whole, then renamed: the driver never reads half a line.
  const std::string partial = result + ".part";
  if (FILE* out = std::fopen(partial.c_str(), "w")) {
    std::fputs(line.c_str(), out);
    std::fclose(out);
    std::rename(partial.c_str(), result.c_str());
  }
}

void Run() {
  const uint64_t count = EnvNumber("VZBENCH_HOLD", 1000);
  const uint32_t payload = static_cast<uint32_t>(
      std::max<uint64_t>(1, EnvNumber("VZBENCH_PAYLOAD", 64)));
  // Touched now, so that the plugin's own list is in the first sample.
  slots.assign(count, nullptr);
  while (!opened.load()) {
    if (closing.load()) return;
    Nap(1000000);
  }
  Nap(100000000);  // past the start-up's last work
  const long rssBefore = ResidentKib();
  const double heapBefore = HeapBytes();
  const int64_t fillStart = NowNs();
  if (!Fill(count, payload)) return;
  const int64_t fillEnd = NowNs();
  const long rssHeld = ResidentKib();
  const double heapHeld = HeapBytes();
  const uint64_t refused = ReleaseAll(count);
  const int64_t releaseEnd = NowNs();
  const long rssReleased = ResidentKib();
  // Held again, and left so until the core reports them as leaks.
  if (!Fill(count, payload)) return;
  const double n = std::max<uint64_t>(count, 1);
  const bool heapKnown = heapBefore >= 0 && heapHeld >= 0;
  char line[512];
  std::snprintf(
      line, sizeof line,
      "held impl=core blocks=%llu payload=%u hold_ns=%.1f release_ns=%.1f "
      "rss_kb=%ld rss_bytes_per_block=%.1f heap_bytes_per_block=%.1f "
      "released_rss_kb=%ld refused=%llu",
      static_cast<unsigned long long>(count), payload,
      count == 0 ? 0.0 : (fillEnd - fillStart) / n,
      count == 0 ? 0.0 : (releaseEnd - fillEnd) / n, rssHeld,
      count == 0 ? 0.0 : (rssHeld - rssBefore) * 1024.0 / n,
      count == 0 || !heapKnown ? 0.0 : (heapHeld - heapBefore) / n, rssReleased,
      static_cast<unsigned long long>(refused));
  WriteResult(line);
}

}  // namespace

VZ_EXPORT int32_t Load(void* in, void* out) {
  core = static_cast<_LoadParmsIn*>(in)->eventEntry;
  auto* info = static_cast<_LoadParmsOut*>(out);
  info->pluginId = kHolderId;
  info->wantsWorker = 1;
  // Words of 0: only events of class 0 match, not the core's documents.
  info->wantsEvents = 1;
  return 0;
}

VZ_EXPORT int32_t Open(void*, void*) {
  opened = true;
  return 0;
}

VZ_EXPORT int32_t Write(void* in, void* out) {
  const auto* event = static_cast<const _WriteParmsIn*>(in);
  if (event->source != kHolderId || event->data == nullptr) return 0;
  const uint64_t index = keptCount.load(std::memory_order_relaxed);
  if (index >= slots.size()) return 0;
  slots[index] = event->data;
  static_cast<_WriteParmsOut*>(out)->keep = 1;
  keptCount.store(index + 1, std::memory_order_release);
  return 0;
}

VZ_EXPORT int32_t IOCTL(void* in, void*) {
  if (static_cast<_IoctlParmsIn*>(in)->code != VZ_IOCTL_WORKER) return 0;
  Run();
  while (!closing.load()) Nap(1000000);
  return 0;
}

VZ_EXPORT int32_t Close(void*, void*) {
  closing = true;
  return 0;
}

VZ_EXPORT int32_t Unload(void*, void*) { return 0; }

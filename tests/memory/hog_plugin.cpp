// A plugin that takes and gives back a large allocation on the supervisor's
// word, posts gated events, and writes down the memory-status documents it
// receives: NAME.log beside the library. The allocation is never touched, so
// it costs address space, not memory.
//
// Packets (payload text): "alloc <bytes>", "free", "gate".
#include <dlfcn.h>
#include <vuzozor/plugin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPluginId = 0x00020000;  // plugin number 2

std::mutex mutex;
std::string logPath;
vuzozor::Plugin plugin;
std::vector<void*> hog;  // I/O thread only
// The allocation is taken in pieces that a 32-bit process can still place
// in its fragmented address space.
constexpr uint64_t kPiece = 64ull << 20;

void Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  std::ofstream(logPath, std::ios::app) << line << "\n";
}

bool Take(uint64_t bytes) {
  while (bytes > 0) {
    const uint64_t size = std::min(bytes, kPiece);
    void* piece = std::malloc(static_cast<std::size_t>(size));
    if (piece == nullptr) return false;
    hog.push_back(piece);
    bytes -= size;
  }
  return true;
}

// A gated event that admits its source.
int32_t PostGated() {
  _EventParmsIn event = plugin.Event(VZ_KIND_GATE, VZ_CLASS_GATED);
  event.admit = 1;
  return plugin.Call(event);
}

}  // namespace

VZ_ENTRY(Load)(void* in, void* out) {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&Record), &info);
  logPath = std::string(info.dli_fname) + ".log";
  auto* result = static_cast<_LoadParmsOut*>(out);
  // The memory-status document.
  vz_subscribe(result, VZ_KIND_STATUS, VZ_DELIVERY_MATCH(VZ_CLASS_DOCUMENT));
  result->wantsEvents = 1;
  return plugin.Load(in, out, kPluginId);
}

VZ_ENTRY(IOCTL)(void* in, void*) {
  auto* request = static_cast<_IoctlParmsIn*>(in);
  if (request->code != VZ_IOCTL_PACKET || request->length < 16) return 0;
  std::string command(static_cast<const char*>(request->data) + 16,
                      request->length - 16);
  if (command.rfind("alloc ", 0) == 0) {
    const bool taken = Take(std::strtoull(command.c_str() + 6, nullptr, 10));
    Record(taken ? "allocated" : "allocation failed");
  } else if (command == "free") {
    for (void* block : hog) std::free(block);
    hog.clear();
    Record("freed");
  } else if (command == "gate") {
    Record("gate result=" + std::to_string(PostGated()));
  }
  return 0;
}

VZ_ENTRY(Write)(void* in, void*) {
  auto* event = static_cast<_WriteParmsIn*>(in);
  if (event->data != nullptr) {
    Record("document " +
           std::string(static_cast<const char*>(event->data), event->length));
  }
  return 0;
}

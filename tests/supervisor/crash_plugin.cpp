// A plugin that brings the core down when the supervisor asks: a packet
// with payload "crash" makes it write through a null pointer on the I/O
// thread, as a careless plugin would.
#include <vuzozor/plugin.h>

#include <cstring>

namespace {

constexpr uint32_t kPluginId = 0x00040000;  // plugin number 4

vuzozor::Plugin plugin;

// A real fault in every build: the pointer is read at run time, so the
// optimizer cannot drop the store as unreachable, and the undefined-behaviour
// checks do not stop the core at it before it faults.
__attribute__((noinline, no_sanitize("undefined"))) void StoreThroughNull() {
  volatile int* volatile pointer = nullptr;
  *pointer = 0;
}

}  // namespace

VZ_ENTRY(Load)(void* in, void* out) { return plugin.Load(in, out, kPluginId); }

VZ_ENTRY(IOCTL)(void* in, void*) {
  auto* request = static_cast<_IoctlParmsIn*>(in);
  if (request->code != VZ_IOCTL_PACKET || request->length != 16 + 5) return 0;
  if (std::memcmp(static_cast<const char*>(request->data) + 16, "crash", 5) ==
      0) {
    StoreThroughNull();
  }
  return 0;
}

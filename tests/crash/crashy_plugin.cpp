// A plugin that crashes, built once per way of crashing (VZ_CRASH_MODE):
//   write     SIGSEGV in Write, on the first event (it subscribes to log
//             events: the core's start line is one)
//   worker    SIGSEGV in its worker thread's IOCTL
//   packet    SIGSEGV in the IOCTL of a supervisor packet (plugin number
//             0x031)
//   overflow  its worker thread's stack overflows
//   throw     its worker thread throws out of a noexcept function
// Each crashing function is exported, so that a report can name it from
// the plugin's dynamic symbol table.
#include <vuzozor/plugin.h>

#include <stdexcept>

#define VZ_CRASH_WRITE 1
#define VZ_CRASH_WORKER 2
#define VZ_CRASH_PACKET 3
#define VZ_CRASH_OVERFLOW 4
#define VZ_CRASH_THROW 5

namespace {

constexpr uint32_t kPluginId = 0x00310000;

vuzozor::Plugin plugin;

// Read through, so that the compiler cannot see the null store coming.
volatile int* volatile nowhere = nullptr;

}  // namespace

// Not stopped by UndefinedBehaviorSanitizer in its builds: the fault is
// the point.
#define VZ_CRASHING \
  VZ_EXPORT __attribute__((noinline, no_sanitize("undefined")))

VZ_CRASHING void CrashInWrite() { *nowhere = 1; }
VZ_CRASHING void CrashInWorker() { *nowhere = 2; }
VZ_CRASHING void CrashInPacket() { *nowhere = 3; }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
VZ_CRASHING int OverflowInWorker(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return OverflowInWorker(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop
// Throws; ThrowInWorker, which may not, lets it out.
VZ_CRASHING void GiveUp() {
  throw std::runtime_error("the crashy plugin gave up");
}
VZ_CRASHING void ThrowInWorker() noexcept { GiveUp(); }

VZ_ENTRY(Load)(void* in, void* out) {
  auto* info = static_cast<_LoadParmsOut*>(out);
#if VZ_CRASH_MODE == VZ_CRASH_WRITE
  vz_subscribe(info, VZ_KIND_LOG, vuzozor::DeliveryMatch(VZ_CLASS_LOG_EVENT));
  info->wantsEvents = 1;
#elif VZ_CRASH_MODE == VZ_CRASH_WORKER || \
    VZ_CRASH_MODE == VZ_CRASH_OVERFLOW || VZ_CRASH_MODE == VZ_CRASH_THROW
  info->wantsWorker = 1;
#else
  (void)info;
#endif
  return plugin.Load(in, out, kPluginId);
}

VZ_ENTRY(Write)(void*, void*) {
  CrashInWrite();
  return 0;
}

VZ_ENTRY(IOCTL)(void* in, void*) {
  const auto* request = static_cast<const _IoctlParmsIn*>(in);
  if (request->code == VZ_IOCTL_PACKET) CrashInPacket();
  if (request->code != VZ_IOCTL_WORKER) return 0;
#if VZ_CRASH_MODE == VZ_CRASH_OVERFLOW
  return OverflowInWorker(0);
#elif VZ_CRASH_MODE == VZ_CRASH_THROW
  ThrowInWorker();
#else
  CrashInWorker();
#endif
  return 0;
}

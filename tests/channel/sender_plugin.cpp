// A plugin that sends blocks to the supervisor when the supervisor asks:
// a packet with payload "send <count> <bytes>" makes it send <count> blocks
// of <bytes> each, block i filled with the byte i % 256, in order. Results
// of the send calls go to NAME.log beside the library.
#include <dlfcn.h>
#include <vuzozor/plugin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr uint32_t kPluginId = 0x00030000;  // plugin number 3

vuzozor::Plugin plugin;
std::string logPath;  // I/O thread only, after Load

// A block of no bytes goes to the core too, which refuses it.
int32_t Send(uint32_t length, unsigned char fill) {
  void* block = std::malloc(length == 0 ? 1 : length);
  if (block == nullptr) return VZ_RESULT_NO_MEMORY;
  std::memset(block, fill, length);
  return plugin.Send(block, length);  // the core's from here on
}

}  // namespace

VZ_ENTRY(Load)(void* in, void* out) {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&Send), &info);
  logPath = std::string(info.dli_fname) + ".log";
  return plugin.Load(in, out, kPluginId);
}

VZ_ENTRY(IOCTL)(void* in, void*) {
  auto* request = static_cast<_IoctlParmsIn*>(in);
  if (request->code != VZ_IOCTL_PACKET || request->length <= 16) return 0;
  std::string command(static_cast<const char*>(request->data) + 16,
                      request->length - 16);
  unsigned count = 0, bytes = 0;
  if (std::sscanf(command.c_str(), "send %u %u", &count, &bytes) != 2) return 0;
  std::ofstream log(logPath, std::ios::app);
  for (unsigned i = 0; i < count; ++i) {
    log << "send result=" << Send(bytes, static_cast<unsigned char>(i)) << "\n";
  }
  return 0;
}

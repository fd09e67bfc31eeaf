// A supervisor packet's way into the plugin it addresses. ioThread only.
#include <string>

#include "core/vuzozor.h"
#include "log/log_message.h"
#include "abi/call_blocks.h"
#include "ipc/packet_action.h"

void vuzozor::ForwardPacket(const uint8_t* packet, uint32_t length,
                            uint32_t pluginNumber) {
  PluginEntryPoint ioctl = nullptr;
  uint32_t pluginId = 0;
  plugins.ForEach([&](const PLUGININFO& plugin) {
    if (PluginNumberOf(plugin.pluginId()) != pluginNumber) return true;
    ioctl = plugin.IOCTL;
    pluginId = plugin.pluginId();
    return false;
  });
  if (ioctl == nullptr) return;

  _IoctlParmsIn in;
  _IoctlParmsOut out;
  FillIoctlBlocks(in, out, VZ_IOCTL_PACKET, const_cast<uint8_t*>(packet),
                  length);
  const int64_t started = CoarseNowNs();
  const int32_t rc = ioctl(&in, &out);
  // The monitor cannot tick meanwhile: this thread is the monitor's too.
  const int64_t took = CoarseNowNs() - started;
  if (took <= CallWatch::kStallNs && rc == 0 && out.error == 0) return;
  // Only now the name: copying it for every packet would cost an allocation.
  // By identifier, which is unique: the list may have been re-sorted since.
  std::string fileName;
  plugins.ForEach([&](const PLUGININFO& plugin) {
    if (plugin.pluginId() != pluginId) return true;
    fileName = plugin.fileName;
    return false;
  });
  if (took > CallWatch::kStallNs) {
    CORE_LOG(VZ_LEVEL_WARNING, "plugin %s ipc ioctl took %d seconds",
             fileName.c_str(), static_cast<int>(took / 1000000000));
  }
  if (rc != 0 || out.error != 0) {
    CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s ipc ioctl returned %d error %d",
             fileName.c_str(), rc, out.error);
  }
}

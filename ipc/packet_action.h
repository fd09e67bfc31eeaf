// What the core does with one supervisor packet, decided from its header.
#ifndef VZ_IPC_PACKET_ACTION_H_
#define VZ_IPC_PACKET_ACTION_H_

#include <cstdint>

#include "abi/plugin_number.h"
#include "ipc/packet.h"

namespace vz {

struct PacketAction {
  enum Kind { kStop, kIdentity, kForward };
  Kind kind;
  // kForward only: the plugin number ((pluginId >> 16) & 0xFFF) addressed.
  uint32_t pluginNumber = 0;
};

// The plugin number that a packet's `target` addresses, in bits 20..31.
inline uint32_t TargetPluginNumber(const PacketHeader& header) {
  return header.target >> 20;
}

// Type 8 stops; type 7 with a payload is the supervisor's identity; every
// other packet, a header-only type 7 included, goes to the first plugin whose
// PluginNumberOf() is the TargetPluginNumber(). Pure; any thread.
inline PacketAction ClassifyPacket(const PacketHeader& header) {
  if (header.type == kPacketStop) return {PacketAction::kStop, 0};
  if (header.type == kPacketIdentity && header.length > sizeof header) {
    return {PacketAction::kIdentity, 0};
  }
  return {PacketAction::kForward, TargetPluginNumber(header)};
}

}  // namespace vz

#endif  // VZ_IPC_PACKET_ACTION_H_

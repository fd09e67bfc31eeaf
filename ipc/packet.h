// The supervisor channel's wire records.
#ifndef VZ_IPC_PACKET_H_
#define VZ_IPC_PACKET_H_

#include <cstdint>

namespace vz {

// Header of a packet from the supervisor, in host byte order.
struct PacketHeader {
  uint32_t length;  // whole packet, header included: 16..65536
  uint32_t target;  // bits 20..31: plugin number of the addressee
  uint32_t type;    // kPacketIdentity, kPacketStop, or forwarded
  uint32_t unused;
};
static_assert(sizeof(PacketHeader) == 16);

constexpr uint32_t kPacketIdentity = 7;
constexpr uint32_t kPacketStop = 8;
constexpr uint32_t kMaxPacketLength = 65536;

// Bytes received from the supervisor; a packet always starts at bytes[0].
struct ReceiveBuffer {
  uint8_t bytes[kMaxPacketLength] = {};
  uint32_t fill = 0;
};

// A block a plugin sent to the supervisor; malloc() memory owned by the queue.
struct OutgoingPacket {
  void* block;
  uint32_t length;
};

}  // namespace vz

#endif  // VZ_IPC_PACKET_H_

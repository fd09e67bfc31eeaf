// Cutting supervisor packets out of the receive buffer by their length word.
#ifndef VZ_IPC_PACKET_FRAMER_H_
#define VZ_IPC_PACKET_FRAMER_H_

#include <cstdint>
#include <cstring>

#include "ipc/packet.h"

namespace vz {

enum class FrameResult { kOk, kBadLength };

// Takes `received` more bytes at buffer.bytes[buffer.fill] into account and
// calls handle(packet) for every whole packet, in order, each starting at
// buffer.bytes[0]; the rest of a partial packet stays for the next receive.
// A length word above kMaxPacketLength or below the header's size empties
// the buffer as soon as the header is in and returns kBadLength.
template <typename Handle>
FrameResult FramePackets(ReceiveBuffer& buffer, uint32_t received,
                         Handle&& handle) {
  buffer.fill += received;
  while (buffer.fill >= sizeof(PacketHeader)) {
    uint32_t length;
    std::memcpy(&length, buffer.bytes, sizeof length);
    // A length shorter than the header could never be consumed.
    if (length > kMaxPacketLength || length < sizeof(PacketHeader)) {
      buffer.fill = 0;
      return FrameResult::kBadLength;
    }
    if (buffer.fill < length) break;
    handle(static_cast<const uint8_t*>(buffer.bytes));
    buffer.fill -= length;
    std::memmove(buffer.bytes, buffer.bytes + length, buffer.fill);
  }
  return FrameResult::kOk;
}

}  // namespace vz

#endif  // VZ_IPC_PACKET_FRAMER_H_

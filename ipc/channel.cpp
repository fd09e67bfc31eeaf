// The supervisor channel: reading packets, writing plugins' blocks.
#include <cstdlib>

#include "core/vuzozor.h"

void vuzozor::StartReceive() {}

void vuzozor::OnReceive(const boost::system::error_code& error,
                        std::size_t bytes) {
  (void)error;
  (void)bytes;
}

void vuzozor::QueueSend(void* block, uint32_t length) {
  outgoingPackets.push_back({block, length});
  if (outgoingPackets.size() == 1) WriteNext();
}

void vuzozor::WriteNext() {}

void vuzozor::HandlePacket(const uint8_t* packet) { (void)packet; }

void vuzozor::OnPipeLost() {}

void vuzozor::FreeOutgoingPackets() {
  for (const OutgoingPacket& packet : outgoingPackets) std::free(packet.block);
  outgoingPackets.clear();
}

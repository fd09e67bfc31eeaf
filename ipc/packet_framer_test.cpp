#include "ipc/packet_framer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vz;

namespace {

std::string Packet(uint32_t length, char fill) {
  std::string bytes(length < 16 ? 16 : length, fill);
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes;
}

// Feeds records one after another, as receives would, and collects packets.
struct Framer {
  std::unique_ptr<ReceiveBuffer> buffer = std::make_unique<ReceiveBuffer>();
  std::vector<std::string> packets;
  int badLengths = 0;

  void Receive(const std::string& record) {
    // A receive never asks for more than the free space.
    const std::size_t room = kMaxPacketLength - buffer->fill;
    const std::size_t n = record.size() < room ? record.size() : room;
    std::memcpy(buffer->bytes + buffer->fill, record.data(), n);
    FrameResult result = FramePackets(
        *buffer, static_cast<uint32_t>(n), [this](const uint8_t* p) {
          uint32_t length;
          std::memcpy(&length, p, sizeof length);
          packets.emplace_back(reinterpret_cast<const char*>(p), length);
        });
    if (result == FrameResult::kBadLength) ++badLengths;
  }
};

TEST(PacketFramer, CutsPacketsWhateverTheRecords) {
  const std::string a = Packet(20, 'a');
  const std::string b = Packet(16, 'b');
  const std::string full = Packet(kMaxPacketLength, 'f');
  Framer framer;
  framer.Receive(a + b);           // two packets in one record
  framer.Receive(a.substr(0, 7));  // a header split over records
  framer.Receive(a.substr(7, 10));
  framer.Receive(a.substr(17) + b.substr(0, 3));
  framer.Receive(b.substr(3));
  framer.Receive(full);  // exactly the whole buffer
  EXPECT_EQ(framer.packets, (std::vector<std::string>{a, b, a, b, full}));
  EXPECT_EQ(framer.badLengths, 0);
  EXPECT_EQ(framer.buffer->fill, 0u);
}

TEST(PacketFramer, BadLengthsEmptyTheBufferAtOnce) {
  for (uint32_t length : {kMaxPacketLength + 1, 15u, 0u}) {
    SCOPED_TRACE(length);
    Framer framer;
    const std::string good = Packet(24, 'g');
    // Only the header of the bad packet is in: it is refused already.
    framer.Receive(good + Packet(length, 'x').substr(0, 16));
    EXPECT_EQ(framer.badLengths, 1);
    EXPECT_EQ(framer.buffer->fill, 0u);
    framer.Receive(good);
    EXPECT_EQ(framer.packets, (std::vector<std::string>{good, good}));
  }
}

TEST(PacketFramer, KeepsAPartialPacketForTheNextReceive) {
  Framer framer;
  const std::string big = Packet(1000, 'p');
  framer.Receive(big.substr(0, 999));
  EXPECT_TRUE(framer.packets.empty());
  EXPECT_EQ(framer.buffer->fill, 999u);
  framer.Receive(big.substr(999));
  EXPECT_EQ(framer.packets, std::vector<std::string>{big});
}

}  // namespace

// Fuzzes the supervisor packet reader: arbitrary records through FramePackets
// and the packet decision, against a fake plugin list.
//
// Input: one byte n (taken mod 8), n little-endian u32 pluginIds, then
// records, each a little-endian u16 size and that many bytes (0xFFFF: the
// rest of the input). A record of size 0 loses the pipe and ends the run, as
// a receive of 0 bytes does in the core.
//
// Checked for every record: the fill never exceeds the buffer; every handled
// packet starts at byte 0, has 16 <= length <= 65536 and lies inside the
// received bytes (under ASan the rest of the buffer is poisoned); identity
// fields joined with NUL are exactly the payload; a forwarded packet goes to
// the first plugin of its number. Packets and bad lengths must match those of
// a plain reference framer over a byte string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc/packet_action.h"
#include "ipc/packet_framer.h"
#include "ipc/split_fields.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VZ_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VZ_FUZZ_ASAN 1
#endif
#ifdef VZ_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define VZ_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define VZ_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define VZ_POISON(address, size) ((void)(address), (void)(size))
#define VZ_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

#define VZ_CHECK(condition)         \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)

// Reads the input front to back; running short yields zeros.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t left() const { return size_ - at_; }
  uint32_t Word(std::size_t bytes) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < bytes && at_ < size_; ++i) {
      value |= static_cast<uint32_t>(data_[at_++]) << (8 * i);
    }
    return value;
  }
  std::string Take(std::size_t count) {
    count = count < left() ? count : left();
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return bytes;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// What the handler saw, in order: one entry per packet or bad length.
struct Outcome {
  std::vector<std::string> events;

  void Packet(const uint8_t* packet, uint32_t length) {
    events.push_back(
        "p" + std::string(reinterpret_cast<const char*>(packet), length));
  }
  void BadLength() { events.push_back("bad"); }
};

// The framing rules over a growing byte string, written as plainly as
// possible to check the in-place framer against.
class ReferenceFramer {
 public:
  void Receive(const std::string& record, Outcome& outcome) {
    const std::size_t room = vz::kMaxPacketLength - bytes_.size();
    bytes_ += record.substr(0, room);
    while (bytes_.size() >= sizeof(vz::PacketHeader)) {
      uint32_t length;
      std::memcpy(&length, bytes_.data(), sizeof length);
      if (length < sizeof(vz::PacketHeader) || length > vz::kMaxPacketLength) {
        bytes_.clear();
        outcome.BadLength();
        return;
      }
      if (bytes_.size() < length) return;
      outcome.Packet(reinterpret_cast<const uint8_t*>(bytes_.data()), length);
      bytes_.erase(0, length);
    }
  }

 private:
  std::string bytes_;
};

// Stands in for the core's HandlePacket with a list of pluginIds.
class FakeCore {
 public:
  explicit FakeCore(std::vector<uint32_t> pluginIds)
      : pluginIds_(std::move(pluginIds)), forwarded_(pluginIds_.size()) {}

  void Handle(const uint8_t* packet, const vz::ReceiveBuffer& buffer,
              Outcome& outcome) {
    VZ_CHECK(packet == buffer.bytes);
    vz::PacketHeader header;
    std::memcpy(&header, packet, sizeof header);
    VZ_CHECK(header.length >= sizeof header);
    VZ_CHECK(header.length <= vz::kMaxPacketLength);
    VZ_CHECK(header.length <= buffer.fill);
    outcome.Packet(packet, header.length);

    const vz::PacketAction action = ClassifyPacket(header);
    if (action.kind == vz::PacketAction::kStop) {
      VZ_CHECK(header.type == vz::kPacketStop);
      ++stops_;
      return;
    }
    if (action.kind == vz::PacketAction::kIdentity) {
      Identity(packet, header);
      return;
    }
    VZ_CHECK(header.type != vz::kPacketStop);
    VZ_CHECK(header.type != vz::kPacketIdentity ||
             header.length == sizeof header);
    Forward(packet, header, action.pluginNumber);
  }

 private:
  void Identity(const uint8_t* packet, const vz::PacketHeader& header) {
    VZ_CHECK(header.type == vz::kPacketIdentity &&
             header.length > sizeof header);
    const char* payload = reinterpret_cast<const char*>(packet) + sizeof header;
    const std::size_t size = header.length - sizeof header;
    const std::vector<std::string> fields =
        vz::SplitFields(payload, size, '\0');
    VZ_CHECK(!fields.empty());
    std::string joined = fields[0];
    for (std::size_t i = 1; i < fields.size(); ++i) {
      joined += '\0';
      joined += fields[i];
    }
    VZ_CHECK(joined == std::string(payload, size));
    fileName_ = fields[0];
    if (fields.size() >= 2) version_ = fields[1];
  }

  // The fake IOCTL reads every byte of the packet, as a plugin may.
  void Forward(const uint8_t* packet, const vz::PacketHeader& header,
               uint32_t number) {
    VZ_CHECK(number == header.target >> 20);
    for (std::size_t i = 0; i < pluginIds_.size(); ++i) {
      if (vz::PluginNumberOf(pluginIds_[i]) != number) continue;
      uint32_t sum = 0;
      for (uint32_t at = 0; at < header.length; ++at) sum += packet[at];
      checksum_ += sum;
      ++forwarded_[i];
      return;
    }
    ++dropped_;
  }

  std::vector<uint32_t> pluginIds_;
  std::vector<uint64_t> forwarded_;
  uint64_t stops_ = 0;
  uint64_t dropped_ = 0;
  uint64_t checksum_ = 0;
  std::string fileName_;
  std::string version_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader input(data, size);
  std::vector<uint32_t> pluginIds(input.Word(1) % 8);
  for (uint32_t& id : pluginIds) id = input.Word(4);
  FakeCore core(pluginIds);

  static vz::ReceiveBuffer* const buffer =
      new vz::ReceiveBuffer;  // 64 KiB, reused
  buffer->fill = 0;
  Outcome framed, expected;
  ReferenceFramer reference;
  while (input.left() > 0) {
    const uint32_t announced = input.Word(2);
    const std::string record =
        input.Take(announced == 0xFFFF ? input.left() : announced);
    if (record.empty()) break;  // the pipe is lost
    reference.Receive(record, expected);

    // A receive never asks for more than the free space; the socket cuts
    // the record to it.
    const uint32_t room = vz::kMaxPacketLength - buffer->fill;
    const uint32_t n =
        record.size() < room ? static_cast<uint32_t>(record.size()) : room;
    std::memcpy(buffer->bytes + buffer->fill, record.data(), n);
    VZ_POISON(buffer->bytes + buffer->fill + n, room - n);
    const vz::FrameResult result = FramePackets(
        *buffer, n,
        [&](const uint8_t* packet) { core.Handle(packet, *buffer, framed); });
    VZ_UNPOISON(buffer->bytes, vz::kMaxPacketLength);
    if (result == vz::FrameResult::kBadLength) {
      VZ_CHECK(buffer->fill == 0);
      framed.BadLength();
    }
    VZ_CHECK(buffer->fill <= vz::kMaxPacketLength);
    VZ_CHECK(framed.events.size() == expected.events.size());
  }
  VZ_CHECK(framed.events == expected.events);
  return 0;
}

// What `--run` feeds a plugin: events for Write (or, for the configuration
// kind, IOCTL code 2) and supervisor packets for IOCTL code 4, parsed from
// the options' "key=value,..." text. Plain data, built on the inspector's
// one thread before any child starts.
#ifndef VZ_TOOLS_INSPECTOR_FEED_H_
#define VZ_TOOLS_INSPECTOR_FEED_H_

#include <cstdint>
#include <string>

namespace inspector {

struct Feed {
  enum Kind { kEvent, kPacket };
  Kind kind = kEvent;
  int64_t atMs = 0;  // since Open; items go in the order given
  // kEvent
  uint32_t kinds = 0;
  uint32_t eventClass = 0;
  uint32_t stream = 0;
  int32_t level = 0;
  uint32_t source = 0x80000000u;  // the core's own identifier
  // kPacket; pluginNumber < 0: the number of the plugin being run
  uint32_t type = 0;
  int32_t pluginNumber = -1;
  std::string payload;  // bytes
};

// The largest payload of a packet: a packet is at most 65536 bytes with its
// 16-byte header.
inline constexpr std::size_t kMaxPacketPayload = 65536 - 16;
// Events have no such limit in the core; the inspector keeps to 16 MiB.
inline constexpr std::size_t kMaxEventPayload = 16u << 20;

// Parses one --event or --packet value into `feed`. On failure returns false
// and says why in `error`, for a line of its own.
bool ParseFeed(Feed::Kind kind, const std::string& text, Feed& feed,
               std::string& error);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_FEED_H_

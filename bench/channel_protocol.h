// The packets the benchmark driver (as supervisor) and the bench channel
// plugin exchange over the core's pipe. Both directions use the core's
// 16-byte header; the word the core does not read carries the command.
#ifndef VZ_BENCH_CHANNEL_PROTOCOL_H_
#define VZ_BENCH_CHANNEL_PROTOCOL_H_

#include <stdint.h>

namespace vzbench {

// The channel plugin's pluginId: plugin number 1, so packets with target
// kChannelTarget reach its IOCTL.
constexpr uint32_t kChannelPluginId = 0x00010000;
constexpr uint32_t kChannelTarget = 1u << 20;
// Any type but identity (7) and stop (8) is forwarded.
constexpr uint32_t kForwardedType = 9;

enum Command : uint32_t {
  kData = 0,    // either way: a packet that only counts
  kExpect = 1,  // to the plugin: Count follows; report when that many arrived
  kSend = 2,    // to the plugin: SendOrder follows; send that many blocks
  kCredit = 3,  // to the plugin: Count of blocks received so far
  kReady = 4,   // from the plugin, in Open: the core is up
  kReport = 5,  // from the plugin: Report follows
};

struct Header {
  uint32_t length;
  uint32_t target;
  uint32_t type;
  uint32_t command;
};

struct Count {
  uint64_t value;
};

// How the plugin fills each block it sends.
enum Fill : uint32_t {
  kFillAll = 0,     // every byte, as a plugin that builds its block does
  kFillHeader = 1,  // the header only, as the raw writer, which fills its
                    // one buffer once, pays for no bytes per send
};

struct SendOrder {
  uint64_t count;
  uint32_t size;
  uint32_t fill;  // Fill
};

struct Report {
  int64_t endedAt;  // CLOCK_MONOTONIC ns of the last packet's IOCTL
  uint64_t count;
};

}  // namespace vzbench

#endif  // VZ_BENCH_CHANNEL_PROTOCOL_H_

// What the event-entry fuzzer and its two plugins share: each plugin file
// exports vzfuzz_state(), its record of what the core gave it, and the
// encoding of the events the fuzzer posts, so that a plugin can tell whether
// the bytes it got are the bytes that were posted.
//
// An event of the fuzzer carries a sequence number (from 1) in the first
// eight bytes of reserved32, which reach Write unchanged as reserved40, and
// in reserved44[0] one keep bit per plugin, in reserved44[1] one bit per
// plugin asking it to release the block inside its Write. Data bytes follow
// PatternByte; a log line's text is lower-case letters and may end in NUL.
// A direct request of nine bytes or more holds its number in bytes 0..7 and
// its carrier's orders in byte 8 (kCarrier*).
#ifndef VZ_FUZZ_EVENT_ENTRY_PLUGIN_H_
#define VZ_FUZZ_EVENT_ENTRY_PLUGIN_H_

#include <vuzozor/plugin_api.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vzfuzz {

constexpr uint32_t kPluginIds[2] = {0x00110000u, 0x00120000u};

// Which kinds and classes each plugin subscribes to, in the order of
// _LoadParmsOut.subscriptionMasks: both take everything of kind 0x010 that
// their bytes allow, one takes gated events, log lines and kind 0x002, the
// other kinds 0x008 and 0x400.
constexpr uint32_t kMasks[2][9] = {
    {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0x000000FFu, 0, 0xFFFFFFFFu, 0, 0},
    {0, 0, 0, 0xFFFFFFFFu, 0x0000FF0Fu, 0x00000100u, 0, 0, 0x00FF00FFu}};

// Orders to a carrier, byte 8 of a labelled direct request.
constexpr uint8_t kCarrierPosts = 0x03;        // that many stream posts
constexpr uint8_t kCarrierKeepShift = 2;       // their keep bits (2)
constexpr uint8_t kCarrierReleaseCopy = 0x10;  // give the request's copy back
constexpr uint8_t kCarrierCancel = 0x20;       // cancel the stream first
constexpr uint32_t kLabelledRequest = 9;       // bytes a labelled request has

inline uint8_t PatternByte(uint64_t seq, uint32_t at) {
  return static_cast<uint8_t>(seq * 131 + at * 7 + 1);
}

inline uint64_t SeqOf(const uint8_t (&reserved)[8]) {
  uint64_t seq;
  std::memcpy(&seq, reserved, sizeof seq);
  return seq;
}

// Whether `length` bytes at `data` are what event `seq` carried.
inline bool BytesIntact(const uint8_t* data, uint32_t length, uint64_t seq,
                        bool logLine) {
  for (uint32_t at = 0; at < length; ++at) {
    const uint8_t byte = data[at];
    if (logLine) {
      if ((byte < 'a' || byte > 'z') && !(byte == 0 && at + 1 == length)) {
        return false;
      }
    } else if (byte != PatternByte(seq, at)) {
      return false;
    }
  }
  return true;
}

// A post a plugin made on its own (from a carrier), for the fuzzer's count.
struct Posted {
  uint64_t seq;
  uint32_t kinds;
  uint32_t class_;
  int32_t result;
};

struct Kept {
  void* block;
  uint64_t seq;
};

// One per plugin file. The fuzzer sets the first group before the harness
// starts; the plugin's calls fill the rest under `mutex`, and the fuzzer
// reads them once the harness has closed.
struct State {
  uint32_t pluginId = 0;
  int index = 0;
  bool wantsReader = true;
  bool checking = false;  // the core runs in checking mode
  std::atomic<uint64_t>* nextSeq = nullptr;

  PluginEventEntry entry = nullptr;  // set by Load

  std::mutex mutex;
  std::vector<uint64_t> written;   // numbers delivered to Write
  std::vector<uint64_t> configs;   // numbers delivered by IOCTL code 2
  std::vector<uint64_t> requests;  // numbers of labelled requests read
  uint64_t blankReads = 0;         // Read without data or stream
  uint64_t unlabelledReads = 0;    // the other requests
  uint64_t packets = 0;
  uint64_t copiesReleased = 0;  // request copies given back on purpose
  uint64_t corrupt = 0;         // deliveries whose bytes were wrong
  std::vector<Kept> kept;       // kept and not given back
  std::vector<Posted> posted;
  std::vector<int32_t> sendResults;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    written.clear();
    configs.clear();
    requests.clear();
    blankReads = unlabelledReads = packets = copiesReleased = corrupt = 0;
    kept.clear();
    posted.clear();
    sendResults.clear();
    entry = nullptr;
  }
};

using StateFunction = State* (*)();
constexpr char kStateSymbol[] = "vzfuzz_state";

}  // namespace vzfuzz

#endif  // VZ_FUZZ_EVENT_ENTRY_PLUGIN_H_

// The core's statistics document (kind 0x004, class 0x01000020) as figures:
// what ParseStatistics makes of its text. Unknown attributes and elements
// are ignored; a known attribute that is there must be an unsigned decimal
// (Throttling 0 or 1, ID a signed 32-bit number), or the whole document is
// refused with the reason.
#ifndef VZ_EXPORTERS_PROMETHEUS_STATISTICS_H_
#define VZ_EXPORTERS_PROMETHEUS_STATISTICS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vzprom {

inline constexpr uint32_t kStatusKind = 0x004u;
// VZ_CLASS_STATISTICS; the plugin's entry points check that the two agree.
inline constexpr uint32_t kStatisticsClass = 0x01000020u;

// A longer text is refused unread: a document of 4096 plugins (every plugin
// number there is) takes about 2 MiB.
inline constexpr std::size_t kMaxDocumentBytes = 4u << 20;
// <kDVR><Statistics><Plugin/>: anything nested deeper is not a document of
// the core's, and the library's parser is recursive.
inline constexpr int kMaxXmlDepth = 8;
// Attributes of one start tag: the library's parse of an element takes time
// in the square of their number.
inline constexpr int kMaxXmlAttributes = 64;
// One per plugin number.
inline constexpr std::size_t kMaxPlugins = 4096;
// The interval the core may be set to is 1 s to 1 h; shorter ones are
// taken for tests down to this.
inline constexpr uint64_t kMinIntervalMs = 100;
inline constexpr uint64_t kMaxIntervalMs = 3600000;

struct PluginFigures {
  int32_t id = 0;
  std::string name;  // the short name
  std::string file;
  uint64_t posted = 0, refusedBound = 0, refusedThrottling = 0, deliveries = 0,
           blocksKept = 0, writes = 0, writeTimeUs = 0, writeLongestUs = 0,
           stalls = 0, packetsForwarded = 0, sends = 0;
};

struct SaveFailure {
  std::string file;
  uint64_t time = 0;
  std::string reason;
};

struct Statistics {
  uint64_t time = 0;  // unix seconds
  std::string version;
  uint64_t uptimeMs = 0;
  uint64_t intervalMs = 10000;
  // Queue
  uint64_t queueEvents = 0, queueEventsHighest = 0, queueBytes = 0,
           eventsDropped = 0;
  // Console
  uint64_t consoleLinesDropped = 0;
  // Memory
  uint64_t heapBytes = 0, heapLimitBytes = 0;
  bool throttling = false;
  // Supervisor
  uint64_t packetsReceived = 0, packetsSent = 0, bytesReceived = 0,
           bytesSent = 0, sendsRefused = 0;
  std::vector<SaveFailure> saveFailures;
  std::vector<PluginFigures> plugins;  // in plugin-list order
};

// True and `out` filled when `text` is a statistics document; otherwise
// false and `reason` says why, in a few words ("not XML: ...", "Queue
// Events: \"x\" is not an unsigned number").
bool ParseStatistics(std::string_view text, Statistics* out,
                     std::string* reason);

// False and `reason` when `text` nests elements deeper than kMaxXmlDepth or
// gives one element more than kMaxXmlAttributes attributes: more than the
// library's recursive parser should be handed. A check of the text alone,
// before it is parsed.
bool CheckXmlShape(std::string_view text, std::string* reason);

}  // namespace vzprom

#endif  // VZ_EXPORTERS_PROMETHEUS_STATISTICS_H_

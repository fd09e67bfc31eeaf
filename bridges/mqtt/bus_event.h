// What the bridge sees of the core: an event as Write hands it over, and the
// calls it makes back. plugin_glue.cpp is the only file that speaks the
// plugin interface; everything else of the bridge works on these.
#ifndef VZ_BRIDGES_MQTT_BUS_EVENT_H_
#define VZ_BRIDGES_MQTT_BUS_EVENT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vzmqtt {

// The bridge's module identifier: plugin number 0x050.
inline constexpr uint32_t kBridgeId = 0x00500000u;
inline constexpr uint32_t kCoreId = 0x80000000u;
// The nine kind bits an event may carry, and the log-line marks.
inline constexpr uint32_t kEventKindBits = 0x4FFu;
inline constexpr uint32_t kLogKind = 0x040u;
inline constexpr uint32_t kLogClassBit = 0x2u;
inline constexpr uint32_t kDocumentKind = 0x100u;
// The core's statistics document: a status event of this class.
inline constexpr uint32_t kStatusKind = 0x004u;
inline constexpr uint32_t kStatisticsClass = 0x01000020u;

// One event during a Write call; `data` is the core's and lives only as long
// as the call.
struct BusEvent {
  uint32_t source = 0;
  uint32_t kinds = 0;
  uint32_t eventClass = 0;
  uint32_t stream = 0;
  int32_t level = 0;
  const void* data = nullptr;
  std::size_t length = 0;

  bool IsLogLine() const {
    return (kinds & kLogKind) != 0 && (eventClass & kLogClassBit) != 0;
  }
  bool IsStatistics() const {
    return (kinds & kStatusKind) != 0 && eventClass == kStatisticsClass;
  }
};

// The core, as the bridge calls it. Every method may be called from any
// thread; none may be called with a lock of the bridge held.
class CoreLink {
 public:
  virtual ~CoreLink() = default;
  // A log line through the core's log (levels 0, 25, 50, 100).
  virtual void Log(int32_t level, std::string_view text) = 0;
  // Posts an event from the bridge; returns the core's result (0: queued).
  virtual int32_t PostEvent(uint32_t kinds, uint32_t eventClass,
                            const void* data, std::size_t length) = 0;
  // A direct request to the plugins whose words match, on `stream` (0: none);
  // the core's result.
  virtual int32_t DirectRequest(uint32_t kinds, uint32_t eventClass,
                                uint32_t stream, const void* data,
                                std::size_t length) = 0;
};

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_BUS_EVENT_H_

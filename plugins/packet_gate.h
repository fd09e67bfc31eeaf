// Keeps supervisor packets away from a plugin once its Close has begun, and
// tells shut-down which plugin's packet call is running. Thread-safe.
#ifndef VZ_PLUGINS_PACKET_GATE_H_
#define VZ_PLUGINS_PACKET_GATE_H_

#include <cstdint>
#include <map>
#include <set>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

class PacketGate {
 public:
  struct Call {
    uint32_t pluginId = 0;
    int64_t startedAt = 0;  // steady-clock ns
  };

  // The thread that makes packet calls (one call at a time), right before a
  // call into plugin `pluginId` at `now`: false once the plugin's Close has
  // begun, and the packet is counted as dropped.
  bool Enter(uint32_t pluginId, int64_t now) EXCLUDES(mutex_);
  // The same thread, after the call.
  void Leave() EXCLUDES(mutex_);

  // The packet call running now; false when none is.
  bool Running(Call& call) const EXCLUDES(mutex_);
  // Right before plugin `pluginId`'s Close: its packets are dropped from now
  // on. True, with the call, when its packet call is running (it may go on
  // while Close runs).
  bool Shut(uint32_t pluginId, Call& running) EXCLUDES(mutex_);
  // Plugin identifier -> packets dropped since its Close began; cleared.
  std::map<uint32_t, uint64_t> TakeDropped() EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::set<uint32_t> shut_ GUARDED_BY(mutex_);
  std::map<uint32_t, uint64_t> dropped_ GUARDED_BY(mutex_);
  bool inCall_ GUARDED_BY(mutex_) = false;
  Call call_ GUARDED_BY(mutex_);
};

}  // namespace vz

#endif  // VZ_PLUGINS_PACKET_GATE_H_

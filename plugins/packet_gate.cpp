#include "plugins/packet_gate.h"

#include <utility>

namespace vz {

bool PacketGate::Enter(uint32_t pluginId, int64_t now) {
  MutexLock lock(&mutex_, MutexLock::kBriefly);
  if (!shut_.empty() && shut_.count(pluginId) != 0) {
    ++dropped_[pluginId];
    return false;
  }
  inCall_ = true;
  call_ = {pluginId, now};
  return true;
}

void PacketGate::Leave() {
  MutexLock lock(&mutex_, MutexLock::kBriefly);
  inCall_ = false;
}

bool PacketGate::Running(Call& call) const {
  MutexLock lock(&mutex_);
  call = call_;
  return inCall_;
}

bool PacketGate::Shut(uint32_t pluginId, Call& running) {
  MutexLock lock(&mutex_);
  shut_.insert(pluginId);
  running = call_;
  return inCall_ && call_.pluginId == pluginId;
}

std::map<uint32_t, uint64_t> PacketGate::TakeDropped() {
  MutexLock lock(&mutex_);
  return std::exchange(dropped_, {});
}

}  // namespace vz

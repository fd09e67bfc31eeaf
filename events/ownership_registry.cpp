#include "events/ownership_registry.h"

void OwnershipRegistry::HoldBlock(const void* block, uint32_t owner) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  holders_.emplace(block, owner);
}

bool OwnershipRegistry::ReleaseBlock(const void* block, uint32_t owner) {
  if (block == nullptr) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = holders_.equal_range(block);
  bool othersHold = false;
  for (auto it = first; it != last;) {
    if (it->second == owner) {
      it = holders_.erase(it);
    } else {
      othersHold = true;
      ++it;
    }
  }
  return !othersHold;
}

std::vector<std::pair<const void*, uint32_t>> OwnershipRegistry::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<const void*, uint32_t>> entries(holders_.begin(),
                                                        holders_.end());
  holders_.clear();
  return entries;
}

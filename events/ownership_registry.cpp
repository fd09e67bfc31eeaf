#include "events/ownership_registry.h"

#include <mutex>

void OwnershipRegistry::HoldBlock(const void* block, uint32_t owner) {
  if (block == nullptr) return;
  std::lock_guard<SpinLock> lock(lock_);
  holders_.Add(block, owner);
}

bool OwnershipRegistry::ReleaseBlock(const void* block, uint32_t owner) {
  if (block == nullptr) return true;
  std::lock_guard<SpinLock> lock(lock_);
  return holders_.RemoveOwner(block, owner);
}

std::vector<std::pair<const void*, uint32_t>> OwnershipRegistry::TakeAll() {
  std::lock_guard<SpinLock> lock(lock_);
  return holders_.TakeAll();
}

#include "events/ownership_registry.h"

#include <mutex>

void OwnershipRegistry::HoldBlock(const void* block, uint32_t owner) {
  if (block == nullptr) return;
  SpinLockGuard lock(lock_);
  holders_.Add(block, owner);
}

bool OwnershipRegistry::ReleaseBlock(const void* block, uint32_t owner) {
  if (block == nullptr) return true;
  SpinLockGuard lock(lock_);
  return holders_.RemoveOwner(block, owner);
}

std::vector<std::pair<const void*, uint32_t>> OwnershipRegistry::TakeAll() {
  SpinLockGuard lock(lock_);
  return holders_.TakeAll();
}

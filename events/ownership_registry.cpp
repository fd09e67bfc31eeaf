/*
 * Tracks holds on blocks under one spin lock; a drop returns true when no hold is left, telling
 * its caller to free the block. From BeginEvent to EndEvent the core's own hold keeps that from
 * happening mid-delivery.
 */
#include "events/ownership_registry.h"

#include <algorithm>

void OwnershipRegistry::HoldBlock(const void* block, uint32_t owner) {
  if (block == nullptr) return;
  SpinLockGuard lock(lock_);
  holders_.Add(block, owner);
}

bool OwnershipRegistry::ReleaseBlock(const void* block, uint32_t owner) {
  if (block == nullptr) return true;
  SpinLockGuard lock(lock_);
  // The hold of this Write has no entry yet, so the release is noted for EndWrite to find.
  if (block == inDelivery_ &&
      owner == writingTo_.load(std::memory_order_relaxed)) {
    releasedInWrite_.push_back(owner);
  }
  return holders_.RemoveOwner(block, owner);
}

std::vector<std::pair<const void*, uint32_t>> OwnershipRegistry::TakeAll() {
  SpinLockGuard lock(lock_);
  return holders_.TakeAll();
}

void OwnershipRegistry::BeginEvent(const void* block, uint32_t core) {
  if (block == nullptr) return;
  SpinLockGuard lock(lock_);
  holders_.Add(block, core);
  inDelivery_ = block;
  releasedInWrite_.clear();
}

void OwnershipRegistry::EndWrite(const void* block, uint32_t owner, bool keep) {
  if (block == nullptr || !keep) {
    writingTo_.store(kNobody, std::memory_order_relaxed);
    return;
  }
  SpinLockGuard lock(lock_);
  const bool released =
      std::find(releasedInWrite_.begin(), releasedInWrite_.end(), owner) !=
      releasedInWrite_.end();
  if (!released) holders_.Add(block, owner);
  // Cleared only after the add, still under the lock: another thread's release either came earlier
  // and was noted, or comes later and finds the entry. Cleared before locking, a release in
  // between would go unnoted and the hold would stay.
  writingTo_.store(kNobody, std::memory_order_relaxed);
}

bool OwnershipRegistry::EndEvent(const void* block, uint32_t core) {
  if (block == nullptr) return true;
  SpinLockGuard lock(lock_);
  inDelivery_ = nullptr;
  return holders_.RemoveOwner(block, core);
}

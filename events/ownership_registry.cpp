#include "events/ownership_registry.h"

#include <algorithm>
#include <new>

namespace vz {

void OwnershipRegistry::HoldBlock(const void* block, uint32_t owner) {
  if (block == nullptr) return;
  SpinLockGuard lock(lock_);
  holders_.Add(block, owner);
}

bool OwnershipRegistry::ReleaseBlock(const void* block, uint32_t owner,
                                     std::size_t* removed) {
  if (removed != nullptr) *removed = 0;
  if (block == nullptr) return true;
  SpinLockGuard lock(lock_);
  if (block == inDelivery_ &&
      owner == writingTo_.load(std::memory_order_relaxed)) {
    releasedInWrite_.push_back(owner);
  }
  return holders_.RemoveOwner(block, owner, removed);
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
  keepLost_ = false;
}

bool OwnershipRegistry::EndWrite(const void* block, uint32_t owner, bool keep) {
  if (block == nullptr || !keep) {
    writingTo_.store(kNobody, std::memory_order_relaxed);
    return false;
  }
  SpinLockGuard lock(lock_);
  const bool released =
      std::find(releasedInWrite_.begin(), releasedInWrite_.end(), owner) !=
      releasedInWrite_.end();
  writingTo_.store(kNobody, std::memory_order_relaxed);
  if (released) return false;
  try {
    holders_.Add(block, owner);
  } catch (const std::bad_alloc&) {
    keepLost_ = true;
    throw;
  }
  return true;
}

bool OwnershipRegistry::EndEvent(const void* block, uint32_t core) {
  if (block == nullptr) return true;
  SpinLockGuard lock(lock_);
  inDelivery_ = nullptr;
  return holders_.RemoveOwner(block, core);
}

bool OwnershipRegistry::AbandonEvent(const void* block, uint32_t core) {
  writingTo_.store(kNobody, std::memory_order_relaxed);
  if (block == nullptr) return true;
  SpinLockGuard lock(lock_);
  // BeginEvent may have failed before it marked the block.
  if (inDelivery_ != block) return holders_.RemoveOwner(block, core);
  inDelivery_ = nullptr;
  if (keepLost_) return false;
  return holders_.RemoveOwner(block, core);
}

}  // namespace vz

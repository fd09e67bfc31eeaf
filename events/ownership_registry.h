// Who still holds each data block of the event bus.
#ifndef VZ_EVENTS_OWNERSHIP_REGISTRY_H_
#define VZ_EVENTS_OWNERSHIP_REGISTRY_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "base/spin_lock.h"
#include "events/block_holders.h"

// One entry is one hold; the same (block, owner) pair may be held twice.
// Thread-safe; the dispatch loop takes and drops a hold around every plugin
// call, so each operation is a short critical section that allocates nothing
// in the steady state.
class OwnershipRegistry {
 public:
  // Adds one hold; nothing for a null block.
  void HoldBlock(const void* block, uint32_t owner);
  // Drops every hold of `owner` on `block`. True when nobody holds the block
  // any more (also when nobody did, and for a null block): the caller frees it.
  bool ReleaseBlock(const void* block, uint32_t owner);
  // Takes every entry out, in address order (equal addresses in the order
  // they were recorded).
  std::vector<std::pair<const void*, uint32_t>> TakeAll();

 private:
  SpinLock lock_;
  BlockHolders holders_;  // guarded by lock_
};

#endif  // VZ_EVENTS_OWNERSHIP_REGISTRY_H_

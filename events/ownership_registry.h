// Who still holds each data block of the event bus.
#ifndef VZ_EVENTS_OWNERSHIP_REGISTRY_H_
#define VZ_EVENTS_OWNERSHIP_REGISTRY_H_

#include <vuzozor/plugin_api.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/spin_lock.h"
#include "base/thread_annotations.h"
#include "events/block_holders.h"

namespace vz {

// One entry is one hold; the same (block, owner) pair may be held twice.
// Thread-safe; each operation is a short critical section that allocates
// nothing in the steady state.
//
// The dispatch loop's holds go through the delivery calls below. While an
// event is in delivery the core holds its block, so a subscriber's hold for
// the length of its Write needs no entry of its own: the registry only notes
// who is being called, and records a hold when the subscriber keeps the
// block, unless it released the block before its Write returned (from any
// thread). A delivery that is not kept costs no atomic operation.
class OwnershipRegistry {
 public:
  // Adds one hold; nothing for a null block.
  void HoldBlock(const void* block, uint32_t owner);
  // Drops every hold of `owner` on `block`. True when nobody holds the block
  // any more (also when nobody did, and for a null block): the caller frees it.
  // `removed`, when given, gets the number of `owner`'s holds dropped.
  bool ReleaseBlock(const void* block, uint32_t owner,
                    std::size_t* removed = nullptr);
  // Takes every entry out, in address order (equal addresses in the order
  // they were recorded).
  std::vector<std::pair<const void*, uint32_t>> TakeAll();

  // Dispatch loop only (main thread), for each event in order:
  // BeginEvent, then for each subscriber BeginWrite, the call, EndWrite,
  // and at last EndEvent.
  //
  // Holds `block` for `core` and marks it in delivery.
  void BeginEvent(const void* block, uint32_t core);
  // `owner`'s Write of the event's block is about to be called.
  void BeginWrite(uint32_t owner) {
    writingTo_.store(owner, std::memory_order_relaxed);
  }
  // The Write returned; with `keep` the owner holds the block from now on.
  // True when a hold was recorded for it (not for a null block, nor for one
  // the owner released during its Write). Throws std::bad_alloc when the
  // hold cannot be recorded; the event is then no longer in a Write, and
  // AbandonEvent keeps its block.
  bool EndWrite(const void* block, uint32_t owner, bool keep);
  // Drops the core's hold: true when nobody else holds the block.
  bool EndEvent(const void* block, uint32_t core);
  // Ends an event whose delivery ran out of memory anywhere from BeginEvent
  // on: true when nobody else holds the block, as EndEvent. When a kept
  // block's hold could not be recorded, the core's hold stays instead, so
  // the block outlives its keeper's release and is reported as leaked.
  bool AbandonEvent(const void* block, uint32_t core);

 private:
  // No plugin may take the core's identifier, and the core has no Write.
  static constexpr uint32_t kNobody = VZ_CORE_MODULE_ID;

  SpinLock lock_;
  BlockHolders holders_ GUARDED_BY(lock_);
  // The block of the event in delivery; null between events. Written by the
  // dispatch loop, read by any thread's release.
  const void* inDelivery_ GUARDED_BY(lock_) = nullptr;
  // Subscribers that released the block in delivery during their own Write
  // (a late release of someone else's, already ended, is harmless here).
  std::vector<uint32_t> releasedInWrite_ GUARDED_BY(lock_);
  // A subscriber kept the block in delivery, and its hold is not recorded.
  bool keepLost_ GUARDED_BY(lock_) = false;
  // Whose Write the loop is calling, kNobody between calls. Stored by the
  // dispatch loop without the lock; a release made during that Write (on
  // any thread) is ordered after the store by whatever handed the block to
  // that thread, and reads it under the lock.
  std::atomic<uint32_t> writingTo_{kNobody};
};

}  // namespace vz

#endif  // VZ_EVENTS_OWNERSHIP_REGISTRY_H_

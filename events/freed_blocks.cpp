#include "events/freed_blocks.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace vz {

FreedBlocks::~FreedBlocks() {
  for (const auto& entry : byAge_) std::free(entry.first);
}

bool FreedBlocks::Retire(void* block) {
  const std::size_t size = malloc_usable_size(block);
  MutexLock lock(&mutex_);
  try {
    if (!held_.insert(block).second) return false;
  } catch (const std::bad_alloc&) {
    // No room to remember it: freed at once, unchecked.
    std::free(block);
    return true;
  }
  try {
    byAge_.emplace_back(block, size);
  } catch (const std::bad_alloc&) {
    held_.erase(block);
    std::free(block);
    return true;
  }
  bytes_ += size;
  // Freeing takes no lock of ours, so the oldest go here, without the
  // allocation a list of them would need.
  while (byAge_.size() > 1 &&
         (byAge_.size() > kMaxBlocks || bytes_ > kMaxBytes)) {
    void* oldest = byAge_.front().first;
    held_.erase(oldest);
    bytes_ -= byAge_.front().second;
    byAge_.pop_front();
    std::free(oldest);
  }
  return true;
}

}  // namespace vz

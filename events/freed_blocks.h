// Blocks the event bus freed on a plugin's behalf, in checking mode: they
// stay allocated for a while, so that a second release of one is recognised
// instead of freeing it again.
#ifndef VZ_EVENTS_FREED_BLOCKS_H_
#define VZ_EVENTS_FREED_BLOCKS_H_

#include <cstddef>
#include <deque>
#include <unordered_set>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Thread-safe. While the memory holds a block, no allocation can hand its
// address out again, so a release of that address is a release of the same
// block a second time. The memory is bounded: beyond kMaxBlocks blocks or
// kMaxBytes bytes, the oldest are freed for good.
class FreedBlocks {
 public:
  static constexpr std::size_t kMaxBlocks = 1024;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  FreedBlocks() = default;
  FreedBlocks(const FreedBlocks&) = delete;
  FreedBlocks& operator=(const FreedBlocks&) = delete;
  // Frees every block still held.
  ~FreedBlocks();

  // Takes `block` (malloc memory, not null, that nobody holds any more) in
  // place of freeing it, and frees the oldest blocks that no longer fit.
  // False, and nothing changes, when the memory holds it already. Without
  // memory to remember it, frees it at once.
  bool Retire(void* block) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::unordered_set<const void*> held_ GUARDED_BY(mutex_);
  std::deque<std::pair<void*, std::size_t>> byAge_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vz

#endif  // VZ_EVENTS_FREED_BLOCKS_H_

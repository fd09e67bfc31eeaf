// The table behind the memory-ownership registry: for each data block, its
// holders in the order their holds were recorded.
#ifndef VZ_EVENTS_BLOCK_HOLDERS_H_
#define VZ_EVENTS_BLOCK_HOLDERS_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vz {

// Not thread-safe; OwnershipRegistry guards it.
//
// An open-addressing hash table with linear probing, keyed by address. A
// freed slot keeps its holder vector's storage for the next block, so the
// steady traffic of the dispatch loop (one block per event, a few holds on
// it) allocates nothing. Order matters only for the leak report, which
// sorts the few blocks left then.
class BlockHolders {
 public:
  BlockHolders();

  // Records one more hold of `owner` on `block` (not null).
  void Add(const void* block, uint32_t owner);
  // Drops every hold of `owner` on `block`; true when no hold on the block
  // is left (also when there was none). `removed`, when given, gets the
  // number of holds dropped.
  bool RemoveOwner(const void* block, uint32_t owner,
                   std::size_t* removed = nullptr);
  // Every hold, by ascending address, equal addresses in recording order;
  // the table is empty afterwards.
  std::vector<std::pair<const void*, uint32_t>> TakeAll();
  std::size_t blocks() const { return used_; }

 private:
  struct Slot {
    const void* block = nullptr;   // null: free
    std::vector<uint32_t> owners;  // in recording order; never empty in use
  };

  std::size_t Home(const void* block) const;
  // The slot holding `block`, or the free slot where it would go.
  std::size_t Find(const void* block) const;
  void Erase(std::size_t at);
  void Grow();

  std::vector<Slot> slots_;  // a power of two, at most half in use
  int shift_;                // 64 - log2(slots_.size())
  std::size_t used_ = 0;
};

}  // namespace vz

#endif  // VZ_EVENTS_BLOCK_HOLDERS_H_

#include "events/block_holders.h"

#include <algorithm>

namespace vz {

namespace {

constexpr std::size_t kInitialSlots = 64;
// A shift of 58 leaves the top 6 bits, a home from 0 to 63.
constexpr int kInitialShift = 64 - 6;

}  // namespace

BlockHolders::BlockHolders() : slots_(kInitialSlots), shift_(kInitialShift) {}

std::size_t BlockHolders::Home(const void* block) const {
  // Fibonacci hashing: the top bits of the product mix every address bit.
  const uint64_t key = reinterpret_cast<uintptr_t>(block);
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

std::size_t BlockHolders::Find(const void* block) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = Home(block);
  // Ends because at least half of the slots are free.
  while (slots_[at].block != nullptr && slots_[at].block != block) {
    at = (at + 1) & mask;
  }
  return at;
}

// Strongly exception-safe: when an allocation fails, the table holds what
// it held before (perhaps in a larger array).
void BlockHolders::Add(const void* block, uint32_t owner) {
  std::size_t at = Find(block);
  if (slots_[at].block == nullptr) {
    if (2 * (used_ + 1) > slots_.size()) {
      Grow();
      at = Find(block);
    }
    slots_[at].owners.push_back(owner);
    slots_[at].block = block;
    ++used_;
    return;
  }
  slots_[at].owners.push_back(owner);
}

bool BlockHolders::RemoveOwner(const void* block, uint32_t owner,
                               std::size_t* removed) {
  const std::size_t at = Find(block);
  Slot& slot = slots_[at];
  if (slot.block == nullptr) return true;
  std::vector<uint32_t>& owners = slot.owners;
  const auto kept = std::remove(owners.begin(), owners.end(), owner);
  if (removed != nullptr) {
    *removed = static_cast<std::size_t>(owners.end() - kept);
  }
  owners.erase(kept, owners.end());
  if (!owners.empty()) return false;
  Erase(at);
  return true;
}

// Backward-shift deletion: later members of the probe run move up, so that
// lookups never need tombstones.
void BlockHolders::Erase(std::size_t at) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t next = at;
  for (;;) {
    next = (next + 1) & mask;
    if (slots_[next].block == nullptr) break;
    const std::size_t home = Home(slots_[next].block);
    // The entry at `next` may fill the hole unless its home lies cyclically
    // in (at, next].
    const bool stays =
        at <= next ? (at < home && home <= next) : (at < home || home <= next);
    // Across the wrap, with the hole at 62 and next at 1, homes 63, 0 and 1 stay, while home 62
    // moves.
    if (stays) continue;
    std::swap(slots_[at], slots_[next]);
    at = next;
  }
  slots_[at].block = nullptr;
  slots_[at].owners.clear();
  --used_;
}

void BlockHolders::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  // Must precede the Find calls below, since Home has to yield one more bit for the doubled table.
  --shift_;
  for (Slot& slot : old) {
    if (slot.block == nullptr) continue;
    std::swap(slots_[Find(slot.block)], slot);
  }
}

std::vector<std::pair<const void*, uint32_t>> BlockHolders::TakeAll() {
  std::vector<Slot*> held;
  for (Slot& slot : slots_) {
    if (slot.block != nullptr) held.push_back(&slot);
  }
  std::sort(held.begin(), held.end(), [](const Slot* a, const Slot* b) {
    return reinterpret_cast<uintptr_t>(a->block) <
           reinterpret_cast<uintptr_t>(b->block);
  });
  std::vector<std::pair<const void*, uint32_t>> holds;
  for (const Slot* slot : held) {
    for (uint32_t owner : slot->owners) holds.emplace_back(slot->block, owner);
  }
  // Only now, as the pointers in held refer to these slots.
  slots_.assign(kInitialSlots, Slot{});
  shift_ = kInitialShift;
  used_ = 0;
  return holds;
}

}  // namespace vz

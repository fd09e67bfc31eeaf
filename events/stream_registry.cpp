#include "events/stream_registry.h"

namespace vz {

void StreamRegistry::Cancel(uint32_t stream) {
  MutexLock lock(&mutex_);
  cancelledStreams_.insert(stream);
}

void StreamRegistry::Uncancel(uint32_t stream) {
  MutexLock lock(&mutex_);
  cancelledStreams_.erase(stream);
}

void StreamRegistry::RegisterCarrier(bool on) {
  MutexLock lock(&mutex_);
  if (on) {
    readerSlots_.try_emplace(std::this_thread::get_id());
  } else {
    readerSlots_.erase(std::this_thread::get_id());
  }
  carriers_.store(readerSlots_.size(), std::memory_order_relaxed);
}

bool StreamRegistry::ClaimReaderSlot(uint32_t stream, const void* block) {
  ReaderSlot* slot;
  {
    MutexLock lock(&mutex_);
    auto it = readerSlots_.find(std::this_thread::get_id());
    if (refusing_ || cancelledStreams_.count(stream) != 0 ||
        it == readerSlots_.end()) {
      return false;
    }
    slot = &it->second;
  }
  if (block == nullptr) return true;
  MutexLock lock(&slot->mutex);
  while (slot->pending != nullptr && !slot->refusing) {
    slot->emptied.Wait(&slot->mutex);
  }
  if (slot->refusing) return false;
  slot->pending = block;
  return true;
}

void StreamRegistry::ClearReaderSlot(const void* block) {
  if (block == nullptr || carriers_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  MutexLock lock(&mutex_);
  for (auto& [thread, slot] : readerSlots_) {
    MutexLock slotLock(&slot.mutex);
    if (slot.pending == block) {
      slot.pending = nullptr;
      slot.emptied.Signal();
    }
  }
}

void StreamRegistry::RefuseClaims() {
  MutexLock lock(&mutex_);
  refusing_ = true;
  for (auto& [thread, slot] : readerSlots_) {
    MutexLock slotLock(&slot.mutex);
    slot.refusing = true;
    slot.emptied.SignalAll();
  }
}

}  // namespace vz

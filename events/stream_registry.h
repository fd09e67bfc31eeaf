// Cancelled streams and the reader slots of carrier threads.
//
// A carrier thread runs one plugin's Read for a direct request. While it does,
// the plugin may post stream events from that thread; each carrier has one
// slot, so at most one of its blocks is in flight at a time.
#ifndef VZ_EVENTS_STREAM_REGISTRY_H_
#define VZ_EVENTS_STREAM_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Thread-safe. Lock order: mutex_ may be held while a slot's lock is taken,
// never the reverse.
class StreamRegistry {
 public:
  void Cancel(uint32_t stream) EXCLUDES(mutex_);
  void Uncancel(uint32_t stream) EXCLUDES(mutex_);

  // Creates (on) or destroys (off) the calling thread's reader slot.
  void RegisterCarrier(bool on) EXCLUDES(mutex_);

  // For a post with a non-zero stream, on the posting thread: false when the
  // stream is cancelled or the thread has no slot. Otherwise waits until the
  // slot is empty and stores `block` there (unless it is null).
  bool ClaimReaderSlot(uint32_t stream, const void* block) EXCLUDES(mutex_);

  // Empties every slot that holds `block`, waking its carrier.
  void ClearReaderSlot(const void* block) EXCLUDES(mutex_);

  // For shut-down, once a stop has been requested (so every post is refused
  // anyway): claims fail from now on, also those waiting for their slot, so
  // no carrier waits in a post for a block that nobody may ever free.
  void RefuseClaims() EXCLUDES(mutex_);

 private:
  // The registry's lock, taken before any slot's.
  Mutex mutex_;

  struct ReaderSlot {
    Mutex mutex ACQUIRED_AFTER(mutex_);
    CondVar emptied{&mutex};
    const void* pending GUARDED_BY(mutex) = nullptr;
    bool refusing GUARDED_BY(mutex) = false;
  };

  bool refusing_ GUARDED_BY(mutex_) = false;
  std::set<uint32_t> cancelledStreams_ GUARDED_BY(mutex_);
  // A slot is destroyed only by its own thread, so that thread may use it
  // after releasing mutex_.
  std::map<std::thread::id, ReaderSlot> readerSlots_ GUARDED_BY(mutex_);
  // readerSlots_.size(), written under mutex_ and read without it: with no
  // carrier, no slot can hold a block, and ClearReaderSlot, which the
  // dispatch loop calls for every block it frees, takes no lock. A block in
  // a slot was posted by its carrier after the carrier registered, and
  // reaches whoever frees it through the queue's lock or a plugin's own
  // hand-over, which order that registration before the read.
  std::atomic<std::size_t> carriers_{0};
};

}  // namespace vz

#endif  // VZ_EVENTS_STREAM_REGISTRY_H_

// The gate of one plugin's Read for carrier threads.
#ifndef VZ_ABI_CARRIER_GATE_H_
#define VZ_ABI_CARRIER_GATE_H_

#include <chrono>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Keeps carrier threads out of a plugin's Read once its Close has begun, and
// bounds how many threads carry requests to it at once. Shared by the record
// and every carrier running in the plugin. Thread-safe.
class CarrierGate {
 public:
  // Carrier threads of one plugin alive at once (in its Read, or past it
  // and not yet joined): a reader slower than its requesters gets
  // refusals, not a thread per request.
  static constexpr int kMaxThreads = 64;

  enum class Entry { kEntered, kClosing, kFull };
  // kEntered: start the carrier, Leave when its Read has returned, and
  // ThreadEnded once its thread is joined (both at once for a carrier that
  // never started). kClosing: the plugin is closing; kFull: kMaxThreads
  // carriers are alive.
  Entry Enter() EXCLUDES(mutex_);
  void Leave() EXCLUDES(mutex_);
  void ThreadEnded() EXCLUDES(mutex_);
  // Refuses new carriers, then waits for those inside Read to leave.
  void CloseAndDrain() EXCLUDES(mutex_);
  // The same, waiting at most `timeout`: true when no carrier is inside.
  bool CloseAndDrainFor(std::chrono::milliseconds timeout) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  CondVar drained_{&mutex_};  // signalled when the last carrier leaves
  int inside_ GUARDED_BY(mutex_) = 0;
  int threads_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
};

}  // namespace vz

#endif  // VZ_ABI_CARRIER_GATE_H_

// The carrier threads of direct requests. Each is joined once it has ended,
// so that the bounds on carriers bound the threads the process has, not
// only those inside a Read: a carrier that has left Read but not yet ended
// still counts.
#ifndef VZ_EVENTS_CARRIER_THREADS_H_
#define VZ_EVENTS_CARRIER_THREADS_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "abi/plugin_info.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Thread-safe.
class CarrierThreads {
 public:
  // Carrier threads alive in all plugins at once; each plugin's own are
  // bounded by its gate.
  static constexpr std::size_t kMax = 256;

  CarrierThreads();
  CarrierThreads(const CarrierThreads&) = delete;
  CarrierThreads& operator=(const CarrierThreads&) = delete;
  // Joins every carrier, waiting for those still running.
  ~CarrierThreads();

  // Any thread: joins the carriers that have ended, without waiting for any
  // that has not, and gives their places back to their gates and to the
  // bound.
  void Reap() EXCLUDES(mutex_);

  // Any thread: takes one of the kMax places; false when all are taken.
  bool Reserve();
  // Gives back a place Reserve took, for a carrier that never started.
  void Unreserve();

  // Any thread, with a place reserved and `gate` entered: runs `body(arg)`
  // on a new thread, which leaves the gate when `body` returns. False, with
  // the system's reason in `failure` and nothing started, when no thread
  // could be had; the caller then gives the place, the gate and `arg` back.
  bool Start(void (*body)(void* arg), void* arg,
             std::shared_ptr<CarrierGate> gate, char (&failure)[192])
      EXCLUDES(mutex_);

 private:
  struct Handle {
    pthread_t thread;
    std::shared_ptr<CarrierGate> gate;
  };

  std::atomic<std::size_t> reserved_{0};
  Mutex mutex_;
  // Capacity kMax from the start: adding a handle never allocates.
  std::vector<Handle> running_ GUARDED_BY(mutex_);
};

}  // namespace vz

#endif  // VZ_EVENTS_CARRIER_THREADS_H_

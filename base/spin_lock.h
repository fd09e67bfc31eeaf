// A lock for critical sections of a few dozen instructions that are rarely
// contended.
#ifndef VZ_BASE_SPIN_LOCK_H_
#define VZ_BASE_SPIN_LOCK_H_

#include <atomic>
#include <thread>

#include "base/brief_lock.h"
#include "base/thread_annotations.h"

namespace vz {

// Meets the Lockable requirements (std::lock_guard). Taking it is one atomic
// exchange and giving it back one store, against a function call and an
// atomic operation each for a mutex. A waiter spins a little, then yields
// its processor, so that a holder that was preempted can finish.
class CAPABILITY("mutex") SpinLock {
 public:
  void lock() ACQUIRE() {
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < kSpins) {
          CpuRelax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() TRY_ACQUIRE(true) {
    return !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() RELEASE() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpins = 100;
  std::atomic<bool> locked_{false};
};

// Holds a SpinLock for its scope.
class SCOPED_CAPABILITY SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) ACQUIRE(lock) : lock_(lock) {
    lock_.lock();
  }
  ~SpinLockGuard() RELEASE() { lock_.unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};

}  // namespace vz

#endif  // VZ_BASE_SPIN_LOCK_H_

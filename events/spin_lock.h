// A lock for critical sections of a few dozen instructions that are rarely
// contended.
#ifndef VZ_EVENTS_SPIN_LOCK_H_
#define VZ_EVENTS_SPIN_LOCK_H_

#include <atomic>
#include <thread>

#include "events/brief_lock.h"

// Meets the Lockable requirements (std::lock_guard). Taking it is one atomic
// exchange and giving it back one store, against a function call and an
// atomic operation each for a mutex. A waiter spins a little, then yields
// its processor, so that a holder that was preempted can finish.
class SpinLock {
 public:
  void lock() {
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
  bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpins = 100;
  std::atomic<bool> locked_{false};
};

#endif  // VZ_EVENTS_SPIN_LOCK_H_

// Taking a lock that is only ever held for a moment.
#ifndef VZ_BASE_BRIEF_LOCK_H_
#define VZ_BASE_BRIEF_LOCK_H_

#include <mutex>

// A pause for busy-wait loops: lets the other hyper-thread run and keeps
// the loop from flooding the memory bus.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Locks `mutex`, first trying a few times without sleeping. For locks held
// only to copy a record or swap a vector: when one is taken, it is free again
// long before a sleeping waiter would have been woken.
inline std::unique_lock<std::mutex> LockBriefly(std::mutex& mutex) {
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    if (mutex.try_lock())
      return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
    CpuRelax();
  }
  return std::unique_lock<std::mutex>(mutex);
}

#endif  // VZ_BASE_BRIEF_LOCK_H_

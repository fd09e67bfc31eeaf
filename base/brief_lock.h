// Waiting a moment for a lock that is only ever held for a moment.
#ifndef VZ_BASE_BRIEF_LOCK_H_
#define VZ_BASE_BRIEF_LOCK_H_

namespace vz {

// A pause for busy-wait loops: lets the other hyper-thread run and keeps
// the loop from flooding the memory bus.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace vz

#endif  // VZ_BASE_BRIEF_LOCK_H_

/*
 * locking.h: an annotated mutex for plugins written in C++.
 *
 * Header only, C++ only, built on the standard library alone; nothing here
 * is part of the binary interface. A plugin that runs threads of its own
 * guards its state with vuzozor::Mutex and says which member it guards and
 * which function needs it held with the VZ_* annotations below; clang
 * checks them when the plugin is built with -Wthread-safety, and other
 * compilers ignore them.
 *
 *   class Worker {
 *    public:
 *     void Stop() VZ_EXCLUDES(mutex_) {
 *       vuzozor::MutexLock lock(mutex_);
 *       stopping_ = true;
 *     }
 *    private:
 *     vuzozor::Mutex mutex_;
 *     bool stopping_ VZ_GUARDED_BY(mutex_) = false;
 *   };
 */
#ifndef VZ_LOCKING_H_
#define VZ_LOCKING_H_

#ifndef __cplusplus
#error "<vuzozor/locking.h> is C++ only"
#endif

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VZ_ANNOTATE(x) __attribute__((x))
#else
#define VZ_ANNOTATE(x)
#endif
#define VZ_CAPABILITY(x) VZ_ANNOTATE(capability(x))
#define VZ_SCOPED_CAPABILITY VZ_ANNOTATE(scoped_lockable)
#define VZ_GUARDED_BY(x) VZ_ANNOTATE(guarded_by(x))
#define VZ_REQUIRES(...) VZ_ANNOTATE(requires_capability(__VA_ARGS__))
#define VZ_EXCLUDES(...) VZ_ANNOTATE(locks_excluded(__VA_ARGS__))
#define VZ_ACQUIRE(...) VZ_ANNOTATE(acquire_capability(__VA_ARGS__))
#define VZ_RELEASE(...) VZ_ANNOTATE(release_capability(__VA_ARGS__))

namespace vuzozor {

class VZ_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VZ_ACQUIRE() { mutex_.lock(); }
  void Unlock() VZ_RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction.
class VZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VZ_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~MutexLock() VZ_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `cv` with the lock released meanwhile, until `deadline` or a
  // notification (or spuriously: test the condition again); the lock is
  // held again on return.
  template <typename Deadline>
  void WaitUntil(std::condition_variable& cv, const Deadline& deadline) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    cv.wait_until(lock, deadline);
    lock.release();
  }

 private:
  Mutex& mutex_;
};

}  // namespace vuzozor

#endif  // VZ_LOCKING_H_

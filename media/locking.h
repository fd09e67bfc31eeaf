// The media plugins' lock and its Clang thread-safety annotations. A plugin
// sees only the public header, so it carries its own small copy of the pattern
// the core uses: an annotated mutex and a scoped holder.
#ifndef VZ_MEDIA_LOCKING_H_
#define VZ_MEDIA_LOCKING_H_

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VZM_ANNOTATE(x) __attribute__((x))
#else
#define VZM_ANNOTATE(x)
#endif
#define VZM_CAPABILITY(x) VZM_ANNOTATE(capability(x))
#define VZM_SCOPED_CAPABILITY VZM_ANNOTATE(scoped_lockable)
#define VZM_GUARDED_BY(x) VZM_ANNOTATE(guarded_by(x))
#define VZM_REQUIRES(...) VZM_ANNOTATE(requires_capability(__VA_ARGS__))
#define VZM_EXCLUDES(...) VZM_ANNOTATE(locks_excluded(__VA_ARGS__))
#define VZM_ACQUIRE(...) VZM_ANNOTATE(acquire_capability(__VA_ARGS__))
#define VZM_RELEASE(...) VZM_ANNOTATE(release_capability(__VA_ARGS__))

namespace vzmedia {

class VZM_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VZM_ACQUIRE() { mutex_.lock(); }
  void Unlock() VZM_RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class VZM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VZM_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~MutexLock() VZM_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `cv` with the lock released meanwhile, until `deadline` or a
  // notification; the lock is held again on return.
  template <typename Deadline>
  void WaitUntil(std::condition_variable& cv, const Deadline& deadline) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    cv.wait_until(lock, deadline);
    lock.release();
  }

 private:
  Mutex& mutex_;
};

}  // namespace vzmedia

#endif  // VZ_MEDIA_LOCKING_H_

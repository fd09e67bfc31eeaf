// The bridge's lock and its Clang thread-safety annotations. A plugin sees
// only the public header, so it carries its own small copy of the pattern
// the core uses: an annotated mutex and a scoped holder.
#ifndef VZ_BRIDGES_MQTT_LOCKING_H_
#define VZ_BRIDGES_MQTT_LOCKING_H_

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VZB_ANNOTATE(x) __attribute__((x))
#else
#define VZB_ANNOTATE(x)
#endif
#define VZB_CAPABILITY(x) VZB_ANNOTATE(capability(x))
#define VZB_SCOPED_CAPABILITY VZB_ANNOTATE(scoped_lockable)
#define VZB_GUARDED_BY(x) VZB_ANNOTATE(guarded_by(x))
#define VZB_REQUIRES(...) VZB_ANNOTATE(requires_capability(__VA_ARGS__))
#define VZB_EXCLUDES(...) VZB_ANNOTATE(locks_excluded(__VA_ARGS__))
#define VZB_ACQUIRE(...) VZB_ANNOTATE(acquire_capability(__VA_ARGS__))
#define VZB_RELEASE(...) VZB_ANNOTATE(release_capability(__VA_ARGS__))

namespace vzmqtt {

class VZB_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VZB_ACQUIRE() { mutex_.lock(); }
  void Unlock() VZB_RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class VZB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VZB_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~MutexLock() VZB_RELEASE() { mutex_.Unlock(); }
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

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_LOCKING_H_

// The exporter's lock and its Clang thread-safety annotations. A plugin sees
// only the public header, so it carries its own small copy of the pattern
// the core uses: an annotated mutex and a scoped holder.
#ifndef VZ_EXPORTERS_PROMETHEUS_LOCKING_H_
#define VZ_EXPORTERS_PROMETHEUS_LOCKING_H_

#include <mutex>

#if defined(__clang__)
#define VZP_ANNOTATE(x) __attribute__((x))
#else
#define VZP_ANNOTATE(x)
#endif
#define VZP_CAPABILITY(x) VZP_ANNOTATE(capability(x))
#define VZP_SCOPED_CAPABILITY VZP_ANNOTATE(scoped_lockable)
#define VZP_GUARDED_BY(x) VZP_ANNOTATE(guarded_by(x))
#define VZP_REQUIRES(...) VZP_ANNOTATE(requires_capability(__VA_ARGS__))
#define VZP_EXCLUDES(...) VZP_ANNOTATE(locks_excluded(__VA_ARGS__))
#define VZP_ACQUIRE(...) VZP_ANNOTATE(acquire_capability(__VA_ARGS__))
#define VZP_RELEASE(...) VZP_ANNOTATE(release_capability(__VA_ARGS__))

namespace vzprom {

class VZP_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VZP_ACQUIRE() { mutex_.lock(); }
  void Unlock() VZP_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class VZP_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VZP_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~MutexLock() VZP_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace vzprom

#endif  // VZ_EXPORTERS_PROMETHEUS_LOCKING_H_

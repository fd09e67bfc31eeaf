// Sources for thread_safety_checks.sh, one per VZ_CASE: the good case must
// build under clang's -Wthread-safety -Werror, every other one must fail.
#include <vuzozor/locking.h>

class Counter {
 public:
  void Add() VZ_EXCLUDES(mutex_) {
#if defined(VZ_CASE_unguarded_write)
    ++count_;
#elif defined(VZ_CASE_held_twice)
    vuzozor::MutexLock lock(mutex_);
    AddLocked();
    vuzozor::MutexLock again(mutex_);
#elif defined(VZ_CASE_requires_unheld)
    AddLocked();
#else
    vuzozor::MutexLock lock(mutex_);
    AddLocked();
#endif
  }
  int Read() VZ_EXCLUDES(mutex_) {
    mutex_.Lock();
    const int count = count_;
#if !defined(VZ_CASE_never_released)
    mutex_.Unlock();
#endif
    return count;
  }

 private:
  void AddLocked() VZ_REQUIRES(mutex_) { ++count_; }

  vuzozor::Mutex mutex_;
  int count_ VZ_GUARDED_BY(mutex_) = 0;
};

int main() {
  Counter counter;
  counter.Add();
  return counter.Read() == 1 ? 0 : 1;
}

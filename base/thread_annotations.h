// Clang's thread-safety annotations. The clang build with -Wthread-safety
// (scripts/build.sh tsa) checks them; other compilers ignore them.
#ifndef VZ_BASE_THREAD_ANNOTATIONS_H_
#define VZ_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
// Only clang gets the attributes; elsewhere each macro below expands to nothing, so code must not
// depend on them for its behaviour.
#define VZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VZ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VZ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VZ_THREAD_ANNOTATION(guarded_by(x))
// Guards what the pointer points to, where GUARDED_BY guards the variable itself.
#define PT_GUARDED_BY(x) VZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) VZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds the lock exclusively on entry, and it is still held on return.
#define REQUIRES(...) VZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  VZ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  VZ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  VZ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Releases a lock held in either mode, shared or exclusive.
#define RELEASE_GENERIC(...) \
  VZ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means success, as in SpinLock::try_lock.
#define TRY_ACQUIRE(...) \
  VZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock, which catches a function that would lock it twice.
#define EXCLUDES(...) VZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VZ_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) \
  VZ_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) VZ_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  VZ_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VZ_BASE_THREAD_ANNOTATIONS_H_

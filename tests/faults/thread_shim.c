/* Preloaded into one core process by the start-up tests: from the
 * VZ_FAULT_THREADS_FROM'th call on (1: every call), pthread_create starts no
 * thread and fails with EAGAIN, as it does when the process or the system is
 * out of threads. Without the variable every call passes straight through.
 * Safe from any thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                        void*);

static int calls; /* atomic access */

EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                          void* (*start)(void*), void* arg) {
  static CreateFn real;
  if (__atomic_load_n(&real, __ATOMIC_ACQUIRE) == NULL) {
    CreateFn next = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
    if (next == NULL) abort();
    __atomic_store_n(&real, next, __ATOMIC_RELEASE);
  }
  const char* from = getenv("VZ_FAULT_THREADS_FROM");
  int n = __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
  if (from != NULL && n >= atoi(from)) return EAGAIN;
  return real(thread, attr, start, arg);
}

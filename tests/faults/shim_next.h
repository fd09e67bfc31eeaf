/* How a preloaded shim reaches the call it stands in front of. */
#ifndef VZ_TESTS_FAULTS_SHIM_NEXT_H_
#define VZ_TESTS_FAULTS_SHIM_NEXT_H_

#include <dlfcn.h>
#include <stdlib.h>

static inline void* Next(const char* name) {
  void* next = dlsym(RTLD_NEXT, name);
  if (next == NULL) abort();
  return next;
}

/* Declares `real`, the next definition of `name`, looked up once. */
#define REAL(type, name, ...)                              \
  static type (*real)(__VA_ARGS__);                        \
  if (__atomic_load_n(&real, __ATOMIC_ACQUIRE) == NULL) {  \
    __atomic_store_n(&real, Next(name), __ATOMIC_RELEASE); \
  }

#endif /* VZ_TESTS_FAULTS_SHIM_NEXT_H_ */

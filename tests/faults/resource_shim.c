/* Preloaded into one core process by the start-up tests to deny it a
 * resource: from the VZ_FAULT_FROM'th call on (1: every call) of the call
 * named by VZ_FAULT_RESOURCE, the call makes nothing and fails as it does
 * when the process or the system has run out:
 *   pthread_create   EAGAIN (no thread)
 *   eventfd          EMFILE (no descriptor)
 *   epoll_create1    EMFILE
 * Without both variables every call passes straight through. A shim rather
 * than a low descriptor limit where the sanitizers' own checks need
 * descriptors too. Safe from any thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "shim_next.h"

#define EXPORT __attribute__((visibility("default")))

/* Whether this call of `name` is to fail; `calls` counts them. */
static int Denied(const char* name, int* calls) {
  const char* resource = getenv("VZ_FAULT_RESOURCE");
  const char* from = getenv("VZ_FAULT_FROM");
  if (resource == NULL || from == NULL || strcmp(resource, name) != 0) {
    return 0;
  }
  return __atomic_add_fetch(calls, 1, __ATOMIC_RELAXED) >= atoi(from);
}

EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                          void* (*start)(void*), void* arg) {
  REAL(int, "pthread_create", pthread_t*, const pthread_attr_t*,
       void* (*)(void*), void*);
  static int calls;
  if (Denied("pthread_create", &calls)) return EAGAIN;
  return real(thread, attr, start, arg);
}

EXPORT int eventfd(unsigned int initial, int flags) {
  REAL(int, "eventfd", unsigned int, int);
  static int calls;
  if (Denied("eventfd", &calls)) {
    errno = EMFILE;
    return -1;
  }
  return real(initial, flags);
}

EXPORT int epoll_create1(int flags) {
  REAL(int, "epoll_create1", int);
  static int calls;
  if (Denied("epoll_create1", &calls)) {
    errno = EMFILE;
    return -1;
  }
  return real(flags);
}

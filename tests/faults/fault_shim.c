/* Preloaded into one core process by the fault tests to break one step of an
 * atomic save (or stall at it).
 *
 * Watched calls: open, write, fsync and close of a descriptor opened on
 * FILE.pending or on the directory "." (O_DIRECTORY), and unlink and rename
 * whose first path is FILE, FILE.pending or FILE.bak. They are counted from
 * the first open of FILE.pending on, or from the start of the process when
 * VZ_FAULT_ARMED=1. Environment:
 *   VZ_FAULT_FILE     FILE, as the process names it ("core.xml"); no shim
 *                     work at all without it
 *   VZ_FAULT_AT       the counted call (1, 2, ...) that VZ_FAULT_ACTION hits
 *   VZ_FAULT_ACTION   fail:<errno>  the call fails with that errno; close
 *                                   still releases the descriptor, as
 *                                   Linux does, every other call does nothing
 *                     kill          SIGKILL before the call is made
 *                     stall:<ms>    sleep before the call, then make it
 *   VZ_FAULT_TRACE    file that receives "<n> <call> <path> [<path>]" for
 *                     every counted call, before it is made
 *   VZ_FAULT_MARK     file created when the action is taken
 *   VZ_FAULT_READ_ERRNO  every open of FILE itself for reading fails with
 *                     this errno, uncounted (a settings file that is there
 *                     but cannot be opened now)
 * Apart from the save, and without VZ_FAULT_FILE:
 *   VZ_FAULT_THREADS  off-main: pthread_create fails with EAGAIN when called
 *                     from any thread but the process's first, as when the
 *                     process has as many threads as it may
 * Every other call passes straight through. Safe from any thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "shim_next.h"

#define EXPORT __attribute__((visibility("default")))
#define MAX_FD 4096

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static int counted;          /* guarded by mutex */
static int armed = -1;       /* guarded by mutex; -1 until read from env */
static char watched[MAX_FD]; /* atomic access; 1: a watched descriptor */
#define MAX_PATH 128
static char fd_paths[MAX_FD][MAX_PATH]; /* guarded by mutex */

static const char* File(void) { return getenv("VZ_FAULT_FILE"); }

static int EndsWith(const char* path, const char* file, const char* suffix) {
  size_t n = strlen(file);
  return strncmp(path, file, n) == 0 && strcmp(path + n, suffix) == 0;
}

/* Whether `path` is one of the save's files. */
static int IsSaveFile(const char* path) {
  const char* file = File();
  if (file == NULL || path == NULL) return 0;
  return EndsWith(path, file, "") || EndsWith(path, file, ".pending") ||
         EndsWith(path, file, ".bak");
}

static int IsWatchedFd(int fd) {
  return fd >= 0 && fd < MAX_FD &&
         __atomic_load_n(&watched[fd], __ATOMIC_RELAXED);
}

/* Appends one line with the real calls. */
static void Append(const char* path, const char* line) {
  if (path == NULL) return;
  int (*real_open)(const char*, int, ...) = Next("open");
  ssize_t (*real_write)(int, const void*, size_t) = Next("write");
  int (*real_close)(int) = Next("close");
  int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = real_write(fd, line, strlen(line));
  (void)ignored;
  real_close(fd);
}

/* Counts a watched call and carries out the action if this is the one.
 * Returns 0 to make the call, or the errno it must fail with. */
static int Step(const char* call, const char* path, const char* path2) {
  pthread_mutex_lock(&mutex);
  if (armed < 0) armed = getenv("VZ_FAULT_ARMED") != NULL;
  if (!armed && strcmp(call, "open") == 0 &&
      EndsWith(path, File(), ".pending")) {
    armed = 1;
  }
  if (!armed) {
    pthread_mutex_unlock(&mutex);
    return 0;
  }
  int n = ++counted;
  pthread_mutex_unlock(&mutex);

  char line[512];
  snprintf(line, sizeof line, "%d %s %s%s%s\n", n, call, path, path2 ? " " : "",
           path2 ? path2 : "");
  Append(getenv("VZ_FAULT_TRACE"), line);

  const char* at = getenv("VZ_FAULT_AT");
  const char* action = getenv("VZ_FAULT_ACTION");
  if (at == NULL || action == NULL || atoi(at) != n) return 0;
  Append(getenv("VZ_FAULT_MARK"), line);
  if (strcmp(action, "kill") == 0) raise(SIGKILL);
  if (strncmp(action, "stall:", 6) == 0) {
    long ms = atol(action + 6);
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
  }
  if (strncmp(action, "fail:", 5) == 0) return atoi(action + 5);
  return 0;
}

static const char* FdPath(int fd) {
  static __thread char copy[MAX_PATH];
  pthread_mutex_lock(&mutex);
  memcpy(copy, fd_paths[fd], sizeof copy);
  pthread_mutex_unlock(&mutex);
  return copy;
}

static int OpenCommon(const char* name, const char* path, int flags,
                      mode_t mode) {
  REAL(int, name, const char*, int, ...);
  if (File() == NULL) return real(path, flags, mode);
  const char* read_errno = getenv("VZ_FAULT_READ_ERRNO");
  if (read_errno != NULL && path != NULL && strcmp(path, File()) == 0 &&
      (flags & O_ACCMODE) == O_RDONLY) {
    errno = atoi(read_errno);
    return -1;
  }
  int is_dir = path != NULL && strcmp(path, ".") == 0 && (flags & O_DIRECTORY);
  int is_pending =
      File() != NULL && path != NULL && EndsWith(path, File(), ".pending");
  if (!is_dir && !is_pending) return real(path, flags, mode);
  int error = Step("open", path, NULL);
  if (error != 0) {
    errno = error;
    return -1;
  }
  int fd = real(path, flags, mode);
  if (fd >= 0 && fd < MAX_FD) {
    pthread_mutex_lock(&mutex);
    snprintf(fd_paths[fd], sizeof fd_paths[fd], "%s", path);
    pthread_mutex_unlock(&mutex);
    __atomic_store_n(&watched[fd], 1, __ATOMIC_RELAXED);
  }
  return fd;
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

EXPORT int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenCommon("open", path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenCommon("open64", path, flags, mode);
}

EXPORT ssize_t write(int fd, const void* data, size_t size) {
  REAL(ssize_t, "write", int, const void*, size_t);
  if (!IsWatchedFd(fd)) return real(fd, data, size);
  int error = Step("write", FdPath(fd), NULL);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(fd, data, size);
}

EXPORT int fsync(int fd) {
  REAL(int, "fsync", int);
  if (!IsWatchedFd(fd)) return real(fd);
  int error = Step("fsync", FdPath(fd), NULL);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(fd);
}

EXPORT int close(int fd) {
  REAL(int, "close", int);
  if (!IsWatchedFd(fd)) return real(fd);
  int error = Step("close", FdPath(fd), NULL);
  __atomic_store_n(&watched[fd], 0, __ATOMIC_RELAXED);
  int result = real(fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return result;
}

EXPORT int unlink(const char* path) {
  REAL(int, "unlink", const char*);
  if (!IsSaveFile(path)) return real(path);
  int error = Step("unlink", path, NULL);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(path);
}

EXPORT int rename(const char* from, const char* to) {
  REAL(int, "rename", const char*, const char*);
  if (!IsSaveFile(from)) return real(from, to);
  int error = Step("rename", from, to);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(from, to);
}

EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                          void* (*start)(void*), void* arg) {
  REAL(int, "pthread_create", pthread_t*, const pthread_attr_t*,
       void* (*)(void*), void*);
  const char* threads = getenv("VZ_FAULT_THREADS");
  if (threads != NULL && strcmp(threads, "off-main") == 0 &&
      syscall(SYS_gettid) != getpid()) {
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

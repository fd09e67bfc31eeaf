/* Preloaded into one core process by the tests to move its wall clock only.
 *
 * time() returns the real time plus the number of seconds written in the
 * file named by VZ_CLOCK_OFFSET_FILE, read at every call (no file: no
 * offset). Nothing else is faked: the steady clock stays real. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long ClockOffset(void) {
  const char* path = getenv("VZ_CLOCK_OFFSET_FILE");
  if (path == NULL) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  return strtol(text, NULL, 10);
}

__attribute__((visibility("default"))) time_t time(time_t* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t faked = now.tv_sec + ClockOffset();
  if (out != NULL) *out = faked;
  return faked;
}

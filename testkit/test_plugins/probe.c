/* probe: a plugin the kit's tests drive with events and documents.
 *
 * Events of kind 0x001 (any class) come to Write; their bytes say what to do:
 *   "post:<text>"  posts <text> as an event of kind 0x002, class 7
 *   "pass:<text>"  posts <text> as an event of kind 0x001, class 7, which
 *                  the other probe gets
 *   "send:<text>"  sends <text> to the supervisor
 *   "short"        posts an event whose size word is 8 bytes short
 *   "old"          posts an event whose version word is 0
 *   "keep"         keeps the block and never gives it back
 * anything else is only logged. A post or send the core does not take is
 * logged with its result and the number of such refusals so far.
 * A configuration document "hold=<ms>" makes
 * the worker thread ignore Close for that long, "stall=<ms>" makes Close
 * itself take that long; a supervisor packet is
 * logged and sent back. Everything it receives is logged, with its name.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vuzozor/plugin_api.h>

static PluginEventEntry core;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int closing;       /* guarded by lock */
static long hold_ms;      /* guarded by lock */
static long stall_ms;     /* guarded by lock */
static unsigned refusals; /* guarded by lock */

static int32_t post(uint32_t kinds, uint32_t event_class, int32_t level,
                    const void* data, uint32_t length, uint32_t size_word,
                    uint32_t version_word) {
  _EventParmsIn event;
  _EventParmsOut result;
  memset(&event, 0, sizeof event);
  memset(&result, 0, sizeof result);
  event.size = size_word;
  event.version = version_word;
  event.data = (void*)data;
  event.length = length;
  event.source = PROBE_ID;
  event.kinds = kinds;
  event.class_ = event_class;
  event.level = level;
  result.size = sizeof result;
  result.version = 1;
  core(&event, &result);
  return result.result;
}

static void say(const char* format, const char* text, unsigned number) {
  char line[300];
  snprintf(line, sizeof line, "probe %s: ", PROBE_NAME);
  snprintf(line + strlen(line), sizeof line - strlen(line), format, text,
           number);
  post(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, VZ_LEVEL_INFO, line,
       (uint32_t)strlen(line) + 1, sizeof(_EventParmsIn), 1);
}

static void check_taken(const char* what, int32_t result) {
  char line[100];
  unsigned count;
  if (result == VZ_RESULT_DONE) return;
  pthread_mutex_lock(&lock);
  count = ++refusals;
  pthread_mutex_unlock(&lock);
  snprintf(line, sizeof line, "%s answered %d (%u refused)", what, (int)result,
           count);
  say("%s", line, 0);
}

static void send_copy(const void* data, uint32_t length) {
  void* block = malloc(length);
  if (block == NULL) return;
  memcpy(block, data, length);
  check_taken("send", post(VZ_KINDS_SEND, 0, 0, block, length,
                           sizeof(_EventParmsIn), 1));
}

VZ_EXPORT int32_t Load(void* in, void* out);
VZ_EXPORT int32_t IOCTL(void* in, void* out);
VZ_EXPORT int32_t Write(void* in, void* out);
VZ_EXPORT int32_t Close(void* in, void* out);

int32_t Load(void* in, void* out) {
  _LoadParmsOut* info = (_LoadParmsOut*)out;
  core = ((_LoadParmsIn*)in)->eventEntry;
  info->pluginId = PROBE_ID;
  info->subscriptionMasks[0] = 0xFEFFFFFFu; /* kind 0x001, every class */
  info->wantsEvents = 1;
  info->wantsWorker = 1;
  return 0;
}

static void pause_for(long ms) {
  struct timespec pause;
  if (ms <= 0) return;
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&pause, &pause) != 0) continue;
}

static void run_worker(void) {
  long hold;
  pthread_mutex_lock(&lock);
  while (!closing) pthread_cond_wait(&wake, &lock);
  hold = hold_ms;
  pthread_mutex_unlock(&lock);
  pause_for(hold);
}

int32_t IOCTL(void* in, void* out) {
  _IoctlParmsIn* request = (_IoctlParmsIn*)in;
  char text[128];
  (void)out;
  if (request->code == VZ_IOCTL_WORKER) {
    run_worker();
    return 0;
  }
  if (request->data == NULL) return 0;
  if (request->code == VZ_IOCTL_PACKET) {
    say("packet of %s%u bytes", "", request->length);
    send_copy(request->data, request->length);
    return 0;
  }
  snprintf(text, sizeof text, "%.*s",
           (int)(request->length < 100 ? request->length : 100),
           (const char*)request->data);
  if (strncmp(text, "hold=", 5) == 0) {
    pthread_mutex_lock(&lock);
    hold_ms = atol(text + 5);
    pthread_mutex_unlock(&lock);
  } else if (strncmp(text, "stall=", 6) == 0) {
    pthread_mutex_lock(&lock);
    stall_ms = atol(text + 6);
    pthread_mutex_unlock(&lock);
  }
  say("config %s (%u bytes)", strncmp(text, "<?xml", 5) == 0 ? "xml" : text,
      request->length);
  return 0;
}

int32_t Write(void* in, void* out) {
  _WriteParmsIn* event = (_WriteParmsIn*)in;
  const char* bytes = (const char*)event->data;
  uint32_t n = event->length;
  char text[128];
  if (event->source == PROBE_ID || bytes == NULL) return 0;
  snprintf(text, sizeof text, "%.*s", (int)(n < 100 ? n : 100), bytes);
  say("got \"%s\" (%u bytes)", text, n);
  if (n > 5 && strncmp(bytes, "post:", 5) == 0) {
    check_taken("post", post(VZ_KIND_2, 7, 0, bytes + 5, n - 5,
                             sizeof(_EventParmsIn), 1));
  } else if (n > 5 && strncmp(bytes, "pass:", 5) == 0) {
    check_taken("pass", post(VZ_KIND_1, 7, 0, bytes + 5, n - 5,
                             sizeof(_EventParmsIn), 1));
  } else if (n > 5 && strncmp(bytes, "send:", 5) == 0) {
    send_copy(bytes + 5, n - 5);
  } else if (strcmp(text, "short") == 0) {
    post(VZ_KIND_2, 7, 0, "x", 1, sizeof(_EventParmsIn) - 8, 1);
  } else if (strcmp(text, "old") == 0) {
    post(VZ_KIND_2, 7, 0, "x", 1, sizeof(_EventParmsIn), 0);
  } else if (strcmp(text, "keep") == 0) {
    ((_WriteParmsOut*)out)->keep = 1;
  }
  return 0;
}

int32_t Close(void* in, void* out) {
  long stall;
  (void)in;
  (void)out;
  pthread_mutex_lock(&lock);
  closing = 1;
  stall = stall_ms;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
  pause_for(stall);
  say("closed%s", "", 0);
  return 0;
}

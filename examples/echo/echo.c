/* echo: answers the supervisor, in plain C, from a reader thread.
 *
 * Every packet the supervisor addresses to plugin number 0x011 (a target
 * word of 0x011xxxxx) comes back to it as a reply block: the same bytes, with
 * the header's fourth word set to the number of the reply. Packets arrive on
 * the core's I/O thread through IOCTL code 4; that call only queues a copy,
 * and the reader thread the core runs for the plugin (Read, after Open)
 * sends the replies. Close makes the reader return.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vuzozor/plugin_api.h>

#define ECHO_PLUGIN_ID 0x00110000u /* plugin number 0x011 */
#define ECHO_CLOSE_KEY 0x10u       /* closed before plugins with lower keys */

typedef struct Packet {
  struct Packet* next;
  uint32_t length;
  unsigned char bytes[]; /* header and payload, as received */
} Packet;

static PluginEventEntry core_entry; /* set in Load, before any thread */

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
/* Guarded by lock: */
static Packet *first, *last;
static int closing;
static int reader_running;

/* Hands one event to the core and returns the core's VZ_RESULT_*. */
static int32_t post_event(uint32_t kinds, uint32_t event_class, int32_t level,
                          void* data, uint32_t length) {
  _EventParmsIn event;
  _EventParmsOut result;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.length = length;
  event.data = data;
  event.source = ECHO_PLUGIN_ID;
  event.kinds = kinds;
  event.class_ = event_class;
  event.level = level;
  memset(&result, 0, sizeof result);
  result.size = sizeof result;
  result.version = 1;
  core_entry(&event, &result);
  return result.result;
}

/* The core copies a log line, so a stack buffer is fine. */
static void log_line(int32_t level, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  post_event(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, level, text,
             (uint32_t)strlen(text) + 1);
}

/* Hands a malloc'ed block to the core, which writes it to the supervisor as
 * it is and frees it, also when the pipe is already gone. */
static int32_t send_to_supervisor(void* block, uint32_t length) {
  return post_event(VZ_KINDS_SEND, 0, 0, block, length);
}

/* The payload as text for the log, with anything unprintable as '.'. */
static void payload_text(const Packet* packet, char* text, size_t size) {
  size_t i, n = packet->length > 16 ? packet->length - 16 : 0;
  if (n > size - 1) n = size - 1;
  for (i = 0; i < n; ++i) {
    unsigned char c = packet->bytes[16 + i];
    text[i] = c >= 0x20 && c < 0x7f ? (char)c : '.';
  }
  text[n] = '\0';
}

/* The packet's header: length, target, type, one word the core ignores. */
static void answer(const Packet* packet, uint32_t number) {
  uint32_t header[4];
  char text[64];
  unsigned char* reply = malloc(packet->length);
  if (reply == NULL) return;
  memcpy(reply, packet->bytes, packet->length);
  memcpy(header, reply, sizeof header);
  header[3] = number;
  memcpy(reply, header, sizeof header);
  payload_text(packet, text, sizeof text);
  if (send_to_supervisor(reply, packet->length) == VZ_RESULT_DONE) {
    log_line(VZ_LEVEL_INFO, "echo: answered packet %u (type %u, %u bytes): %s",
             number, header[2], packet->length, text);
  }
}

/* Waits for the next packet; NULL once the plugin is closing. */
static Packet* next_packet(void) {
  Packet* packet = NULL;
  pthread_mutex_lock(&lock);
  while (!closing && first == NULL) pthread_cond_wait(&wake, &lock);
  if (!closing) {
    packet = first;
    first = packet->next;
    if (first == NULL) last = NULL;
  }
  pthread_mutex_unlock(&lock);
  return packet;
}

static void run_reader(void) {
  uint32_t answered = 0;
  Packet* packet;
  while ((packet = next_packet()) != NULL) {
    answer(packet, ++answered); /* outside the lock: it calls the core */
    free(packet);
  }
  log_line(VZ_LEVEL_INFO, "echo: reader stopped after %u replies", answered);
}

VZ_EXPORT int32_t Load(void* in, void* out);
VZ_EXPORT int32_t Open(void* in, void* out);
VZ_EXPORT int32_t IOCTL(void* in, void* out);
VZ_EXPORT int32_t Read(void* in, void* out);
VZ_EXPORT int32_t Close(void* in, void* out);
VZ_EXPORT int32_t Unload(void* in, void* out);

int32_t Load(void* in, void* out) {
  _LoadParmsOut* result = (_LoadParmsOut*)out;
  core_entry = ((_LoadParmsIn*)in)->eventEntry;
  result->pluginId = ECHO_PLUGIN_ID;
  result->subscriptionMasks[5] = ECHO_CLOSE_KEY; /* the close key */
  result->wantsReader = 1; /* the core runs Read on a thread after Open */
  return 0;
}

int32_t Open(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

/* On the core's I/O thread. Code 4 carries a packet that lives only during
 * the call, so it is copied; packets may come before Open, while the reader
 * does not run yet, and simply wait in the queue. */
int32_t IOCTL(void* in, void* out) {
  _IoctlParmsIn* request = (_IoctlParmsIn*)in;
  Packet* packet;
  (void)out;
  if (request->code != VZ_IOCTL_PACKET || request->data == NULL) return 0;
  packet = malloc(sizeof *packet + request->length);
  if (packet == NULL) return -1;
  packet->next = NULL;
  packet->length = request->length;
  memcpy(packet->bytes, request->data, request->length);
  pthread_mutex_lock(&lock);
  if (last != NULL) {
    last->next = packet;
  } else {
    first = packet;
  }
  last = packet;
  pthread_cond_signal(&wake);
  pthread_mutex_unlock(&lock);
  return 0;
}

/* Read has two callers: the reader thread, without data, and the short-lived
 * threads of direct requests from other plugins, with data. Only the first
 * call without data becomes the reader; the others return at once. */
int32_t Read(void* in, void* out) {
  _ReadParmsIn* request = (_ReadParmsIn*)in;
  int become_reader;
  (void)out;
  if (request->data != NULL) return 0;
  pthread_mutex_lock(&lock);
  become_reader = !reader_running && !closing;
  reader_running = 1;
  pthread_mutex_unlock(&lock);
  if (become_reader) run_reader();
  return 0;
}

/* The core joins the reader thread before Unload, without a time limit. */
int32_t Close(void* in, void* out) {
  (void)in;
  (void)out;
  pthread_mutex_lock(&lock);
  closing = 1;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
  return 0;
}

/* Packets that came too late for the reader. */
int32_t Unload(void* in, void* out) {
  (void)in;
  (void)out;
  pthread_mutex_lock(&lock);
  while (first != NULL) {
    Packet* packet = first;
    first = packet->next;
    free(packet);
  }
  last = NULL;
  pthread_mutex_unlock(&lock);
  return 0;
}

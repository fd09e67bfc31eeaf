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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vuzozor/plugin.h>

#define ECHO_PLUGIN_ID 0x00110000u /* plugin number 0x011 */
#define ECHO_CLOSE_KEY 0x10u       /* closed before plugins with lower keys */

typedef struct Packet {
  struct Packet* next;
  uint32_t length;
  unsigned char bytes[]; /* header and payload, as received */
} Packet;

static vz_plugin plugin; /* set in Load, before any thread */

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
/* Guarded by lock: */
static Packet *first, *last;
static int closing;
static int reader_running;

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

/* The reply carries the packet's header (length, target, type, tag) with
 * the tag, the word the core does not read, set to the reply's number, and
 * the packet's payload: the same bytes but the tag. */
static void answer(const Packet* packet, uint32_t number) {
  vz_packet_header header;
  char text[64];
  memcpy(&header, packet->bytes, sizeof header);
  payload_text(packet, text, sizeof text);
  if (vz_reply(&plugin, &header, number, packet->bytes + VZ_PACKET_HEADER_SIZE,
               packet->length - VZ_PACKET_HEADER_SIZE) == VZ_RESULT_DONE) {
    vz_log(&plugin, VZ_LEVEL_INFO,
           "echo: answered packet %u (type %u, %u bytes): %s", number,
           header.type, packet->length, text);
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
  vz_log(&plugin, VZ_LEVEL_INFO, "echo: reader stopped after %u replies",
         answered);
}

VZ_ENTRY(Load)(void* in, void* out) {
  _LoadParmsOut* info = (_LoadParmsOut*)out;
  vz_set_close_key(info, ECHO_CLOSE_KEY);
  info->wantsReader = 1; /* the core runs Read on a thread after Open */
  return vz_plugin_load(&plugin, in, out, ECHO_PLUGIN_ID);
}

VZ_ENTRY(Open)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

/* On the core's I/O thread. Code 4 carries a packet that lives only during
 * the call, so it is copied; packets may come before Open, while the reader
 * does not run yet, and simply wait in the queue. */
VZ_ENTRY(IOCTL)(void* in, void* out) {
  _IoctlParmsIn* request = (_IoctlParmsIn*)in;
  Packet* packet;
  (void)out;
  if (request->code != VZ_IOCTL_PACKET || request->data == NULL ||
      request->length < VZ_PACKET_HEADER_SIZE) {
    return 0;
  }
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
VZ_ENTRY(Read)(void* in, void* out) {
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
VZ_ENTRY(Close)(void* in, void* out) {
  (void)in;
  (void)out;
  pthread_mutex_lock(&lock);
  closing = 1;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
  return 0;
}

/* Packets that came too late for the reader. */
VZ_ENTRY(Unload)(void* in, void* out) {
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

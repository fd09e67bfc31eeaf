/* A busy, correct plugin for the inspector's --run tests: its worker posts
 * "tick N" (kind 0x004, class 0x100) every 20 ms until Close; Write logs
 * every event it gets, its own ticks included; a supervisor packet is logged
 * and answered with a reply (tag 9) of "pong" and the packet's payload. */
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vuzozor/plugin.h>

#define PROBE_ID 0x00B10000u

static vz_plugin plugin;
static volatile int closing; /* set by Close, read by the worker */

VZ_ENTRY(Load)(void* in, void* out) {
  _LoadParmsOut* info = (_LoadParmsOut*)out;
  if (vz_plugin_load(&plugin, in, out, PROBE_ID) != VZ_RESULT_DONE) return 1;
  vz_subscribe(info, VZ_KIND_GATE, 0x200);
  vz_subscribe(info, VZ_KIND_STATUS, 0x100); /* its own ticks */
  info->wantsWorker = 1;
  info->wantsEvents = 1;
  return 0;
}

VZ_ENTRY(Open)(void* in, void* out) {
  (void)in;
  (void)out;
  vz_log_text(&plugin, VZ_LEVEL_INFO, "probe: open");
  return 0;
}

VZ_ENTRY(Close)(void* in, void* out) {
  (void)in;
  (void)out;
  __atomic_store_n(&closing, 1, __ATOMIC_RELEASE);
  return 0;
}

VZ_ENTRY(Write)(void* in, void* out) {
  const _WriteParmsIn* event = (const _WriteParmsIn*)in;
  int length = event->length > 64 ? 64 : (int)event->length;
  (void)out;
  vz_log(&plugin, VZ_LEVEL_INFO, "probe: got kinds 0x%03X stream %u: %.*s",
         event->kinds, event->stream, length,
         event->data != NULL ? (const char*)event->data : "");
  return 0;
}

static void answer(const _IoctlParmsIn* request) {
  vz_packet_header header;
  char reply[64];
  uint32_t payload;
  vz_log(&plugin, VZ_LEVEL_INFO, "probe: packet of %u bytes", request->length);
  if (!vz_packet_header_of(request, &header)) return;
  payload = request->length - VZ_PACKET_HEADER_SIZE;
  if (payload > sizeof reply - 4) payload = sizeof reply - 4;
  memcpy(reply, "pong", 4);
  memcpy(reply + 4, (const char*)request->data + VZ_PACKET_HEADER_SIZE,
         payload);
  vz_reply(&plugin, &header, 9, reply, 4 + payload); /* the core frees it */
}

VZ_ENTRY(IOCTL)(void* in, void* out) {
  const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
  (void)out;
  if (request->code == VZ_IOCTL_PACKET) {
    answer(request);
  } else if (request->code == VZ_IOCTL_WORKER) {
    struct timespec pause = {0, 20000000};
    unsigned beat = 0;
    while (!__atomic_load_n(&closing, __ATOMIC_ACQUIRE)) {
      char tick[32];
      int length = snprintf(tick, sizeof tick, "tick %u", ++beat);
      vz_post(&plugin, VZ_KIND_STATUS, 0x100, tick, (uint32_t)length);
      nanosleep(&pause, NULL);
    }
  }
  return 0;
}

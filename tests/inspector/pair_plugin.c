/* Two plugins for running several together under the inspector's --run,
 * built from this one source:
 *   PAIR_SOURCE  (pair_source.so, 0x00C10000, close key 0x10): its worker
 *                posts "sample N" (kind 0x004, class 0x100) every 20 ms
 *                until Close.
 *   otherwise    (pair_sink.so, 0x00C20000): subscribes to those and logs
 *                each one it gets, with its source. */
#include <time.h>
#include <vuzozor/plugin.h>

#ifdef PAIR_SOURCE
#define PAIR_ID 0x00C10000u
#else
#define PAIR_ID 0x00C20000u
#endif

static vz_plugin plugin;
static volatile int closing; /* set by Close, read by the worker */

VZ_ENTRY(Load)(void* in, void* out) {
  _LoadParmsOut* info = (_LoadParmsOut*)out;
  if (vz_plugin_load(&plugin, in, out, PAIR_ID) != VZ_RESULT_DONE) return 1;
#ifdef PAIR_SOURCE
  info->wantsWorker = 1;
  vz_set_close_key(info, 0x10);
#else
  vz_subscribe(info, VZ_KIND_STATUS, 0x100);
  info->wantsEvents = 1;
#endif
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
  int length = event->length > 32 ? 32 : (int)event->length;
  (void)out;
  vz_log(&plugin, VZ_LEVEL_INFO, "sink: got %.*s from 0x%08X", length,
         event->data != NULL ? (const char*)event->data : "", event->source);
  return 0;
}

VZ_ENTRY(IOCTL)(void* in, void* out) {
  const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
  struct timespec pause = {0, 20000000};
  unsigned count = 0;
  (void)out;
  if (request->code != VZ_IOCTL_WORKER) return 0;
  while (!__atomic_load_n(&closing, __ATOMIC_ACQUIRE)) {
    char sample[32];
    int length = snprintf(sample, sizeof sample, "sample %u", ++count);
    vz_post(&plugin, VZ_KIND_STATUS, 0x100, sample, (uint32_t)length);
    nanosleep(&pause, NULL);
  }
  return 0;
}

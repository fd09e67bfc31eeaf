/* Plugins with one fault each, for the inspector's tests: the build compiles
 * this file once per FAULT_* macro. Without a fault macro it is a plain,
 * correct plugin. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vuzozor/plugin_api.h>

#define FAULTY_ID 0x00A00000u

VZ_EXPORT int32_t Load(void* in, void* out);
VZ_EXPORT int32_t IOCTL(void* in, void* out);
VZ_EXPORT int32_t Write(void* in, void* out);
VZ_EXPORT int32_t Close(void* in, void* out);

#ifdef FAULT_CHATTY_LOAD
static PluginEventEntry core_entry;

static void call_core(uint32_t kinds, uint32_t event_class, int32_t level,
                      void* data, uint32_t length) {
  _EventParmsIn event;
  _EventParmsOut result;
  memset(&event, 0, sizeof event);
  memset(&result, 0, sizeof result);
  event.size = sizeof event;
  event.version = 1;
  event.source = FAULTY_ID;
  event.kinds = kinds;
  event.class_ = event_class;
  event.level = level;
  event.data = data;
  event.length = length;
  result.size = sizeof result;
  result.version = 1;
  core_entry(&event, &result);
}
#endif

#ifdef FAULT_UNDEFINED_SYMBOL
extern void vz_missing_function(void); /* defined nowhere */
#endif

#ifndef FAULT_NO_LOAD
int32_t Load(void* in, void* out) {
  _LoadParmsOut* result = (_LoadParmsOut*)out;
  (void)in;
  result->pluginId = FAULTY_ID;
#if defined(FAULT_CRASH_IN_LOAD)
  {
    volatile int* nowhere = NULL;
    *nowhere = 1;
  }
#elif defined(FAULT_EXIT_IN_LOAD)
  exit(3);
#elif defined(FAULT_CORE_ID)
  result->pluginId = VZ_CORE_MODULE_ID;
#elif defined(FAULT_FAILING_LOAD)
  result->error = 7;
#elif defined(FAULT_MISSING_WRITE)
  result->subscriptionMasks[2] = 0x100;
  result->wantsEvents = 1;
#elif defined(FAULT_HANG_AFTER_CLOSE)
  result->wantsWorker = 1;
#elif defined(FAULT_CHATTY_LOAD)
  core_entry = ((_LoadParmsIn*)in)->eventEntry;
  {
    static char hello[] = "hello from Load";
    static char quiet[] = "a level-0 line";
    static char tick[] = "tick";
    char* block = malloc(4);
    call_core(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, VZ_LEVEL_INFO, hello,
              sizeof hello);
    call_core(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, VZ_LEVEL_DEBUG, quiet,
              sizeof quiet);
    call_core(VZ_KIND_3, 0x100, 0, tick, 4);
    if (block != NULL) {
      memcpy(block, "ping", 4);
      call_core(VZ_KINDS_SEND, 0, 0, block, 4); /* the core frees it */
    }
    printf("this goes to standard output\n");
    fflush(stdout);
  }
#elif defined(FAULT_UNDEFINED_SYMBOL)
  vz_missing_function();
#elif defined(FAULT_ODD_SUBSCRIPTION)
  result->pluginId = 0;
  result->subscriptionMasks[2] = 0x01000010u; /* wants 0x02000010 */
  result->wantsEvents = 1;
#endif
  return 0;
}
#endif

/* A worker that never looks at Close. */
int32_t IOCTL(void* in, void* out) {
  (void)out;
#ifdef FAULT_HANG_AFTER_CLOSE
  if (((_IoctlParmsIn*)in)->code == VZ_IOCTL_WORKER) {
    struct timespec pause = {0, 10000000};
    for (;;) nanosleep(&pause, NULL);
  }
#else
  (void)in;
#endif
  return 0;
}

#ifndef FAULT_MISSING_WRITE
int32_t Write(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
#endif

int32_t Close(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

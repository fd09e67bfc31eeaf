/* Plugins with one fault each, for the inspector's tests: the build compiles
 * this file once per FAULT_* macro. Without a fault macro it is a plain,
 * correct plugin. Load fills its out-block by hand: the faults are values
 * the helpers would refuse (the core's identifier, identifier 0). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vuzozor/plugin.h>

#define FAULTY_ID 0x00A00000u

#ifdef FAULT_CHATTY_LOAD
static vz_plugin plugin;
#endif

#ifdef FAULT_UNDEFINED_SYMBOL
extern void vz_missing_function(void); /* defined nowhere */
#endif

#ifndef FAULT_NO_LOAD
VZ_ENTRY(Load)(void* in, void* out) {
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
  if (vz_plugin_load(&plugin, in, out, FAULTY_ID) != VZ_RESULT_DONE) return 1;
  {
    char* block = malloc(4);
    vz_log_text(&plugin, VZ_LEVEL_INFO, "hello from Load");
    vz_log_text(&plugin, VZ_LEVEL_DEBUG, "a level-0 line");
    vz_post(&plugin, VZ_KIND_STATUS, 0x100, "tick", 4);
    if (block != NULL) {
      memcpy(block, "ping", 4);
      vz_send(&plugin, block, 4); /* the core frees it */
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
VZ_ENTRY(IOCTL)(void* in, void* out) {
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
VZ_ENTRY(Write)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
#endif

VZ_ENTRY(Close)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

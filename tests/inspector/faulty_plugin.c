/* Plugins with one fault each, for the inspector's tests: the build compiles
 * this file once per FAULT_* macro. Without a fault macro it is a plain,
 * correct plugin. Load fills its out-block by hand: the faults are values
 * the helpers would refuse (the core's identifier, identifier 0). */
#define _GNU_SOURCE /* pthread_setname_np */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vuzozor/plugin.h>

#define FAULTY_ID 0x00A00000u

#if defined(FAULT_CHATTY_LOAD) || defined(FAULT_DOUBLE_RELEASE) || \
    defined(FAULT_POST_STORM)
static vz_plugin plugin;
#endif

#ifdef FAULT_LEAK
static void* volatile lost; /* holds the block only until Load drops it */
#endif

#ifdef FAULT_UNDEFINED_SYMBOL
extern void vz_missing_function(void); /* defined nowhere */
#endif

#ifdef FAULT_DESCRIBED
/* A correct plugin that describes itself: of the two kinds it takes, it
 * subscribes to the first only, and a configuration (kind 0x100) needs no
 * subscription. */
VZ_PLUGIN_DESCRIPTION("described", "2.1", "Answers\tgated events with a status",
                      VZ_POSTS(VZ_EVENT(VZ_KIND_STATUS, 0x100u),
                               VZ_EVENT(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT)),
                      VZ_TAKES(VZ_EVENT(VZ_KIND_GATE, 0x200u),
                               VZ_EVENT(VZ_KIND_USER_008, 0x300u),
                               VZ_EVENT(0x100u, 0x10u)));
#elif defined(FAULT_BAD_DESCRIPTION)
/* Written by hand: a name and a list at addresses that are not there. */
const vz_plugin_description VZ_DESCRIPTION_SYMBOL = {
    sizeof(vz_plugin_description), 0, 1, (const char*)16, "1.0", NULL, NULL,
    (const vz_event_type*)32};
#elif defined(FAULT_SHORT_DESCRIPTION)
/* The size word of another layout. */
const vz_plugin_description VZ_DESCRIPTION_SYMBOL = {12,    0,    0,    "short",
                                                     "1.0", NULL, NULL, NULL};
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
#elif defined(FAULT_HANG_AFTER_CLOSE) || defined(FAULT_CRASH_IN_WORKER)
  result->wantsWorker = 1;
#elif defined(FAULT_DOUBLE_RELEASE) || defined(FAULT_POST_STORM)
  if (vz_plugin_load(&plugin, in, out, FAULTY_ID) != VZ_RESULT_DONE) return 1;
  vz_subscribe(result, VZ_KIND_GATE, 0x200);
  result->wantsEvents = 1;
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
#elif defined(FAULT_WRITE_AFTER_FREE)
  {
    /* Only a checker such as valgrind sees it; the plugin goes on. Read
     * back from a volatile, the pointer is no longer the compiler's to
     * follow. */
    static char* volatile block;
    block = malloc(16);
    free(block);
    block[0] = 1;
  }
#elif defined(FAULT_LEAK)
  lost = malloc(64);
  lost = NULL;
#elif defined(FAULT_DESCRIBED)
  result->subscriptionMasks[0] = VZ_DELIVERY_MATCH(0x200u);
  result->wantsEvents = 1;
#elif defined(FAULT_ODD_SUBSCRIPTION)
  result->pluginId = 0;
  result->subscriptionMasks[2] = 0x01000010u; /* wants 0x02000010 */
  result->wantsEvents = 1;
#endif
  return 0;
}
#endif

#ifdef FAULT_CRASH_IN_WORKER
/* Static, so that only the file's own symbol table names it. Not NULL,
 * which the undefined-behaviour sanitizer would catch before the fault. */
static volatile uintptr_t nowhere = 8;

static __attribute__((noinline)) void poke_nowhere(volatile int* at) {
  *at = 1;
}
#endif

#ifdef FAULT_STRAY_THREAD
/* A thread of the plugin's own that nothing stops. */
static void* stray(void* unused) {
  struct timespec pause = {0, 10000000};
  (void)unused;
  for (;;) nanosleep(&pause, NULL);
  return NULL;
}

VZ_ENTRY(Open)(void* in, void* out) {
  pthread_t thread;
  (void)in;
  (void)out;
  if (pthread_create(&thread, NULL, stray, NULL) == 0) {
    pthread_setname_np(thread, "stray");
    pthread_detach(thread);
  }
  return 0;
}
#endif

/* A worker that never looks at Close, or one that crashes. */
VZ_ENTRY(IOCTL)(void* in, void* out) {
  (void)out;
#if defined(FAULT_HANG_AFTER_CLOSE)
  if (((_IoctlParmsIn*)in)->code == VZ_IOCTL_WORKER) {
    struct timespec pause = {0, 10000000};
    for (;;) nanosleep(&pause, NULL);
  }
#elif defined(FAULT_CRASH_IN_WORKER)
  if (((_IoctlParmsIn*)in)->code == VZ_IOCTL_WORKER) {
    struct timespec pause = {0, 50000000};
    nanosleep(&pause, NULL);
    poke_nowhere((volatile int*)nowhere);
  }
#else
  (void)in;
#endif
  return 0;
}

#ifndef FAULT_MISSING_WRITE
/* FAULT_DOUBLE_RELEASE keeps each block and gives it back twice;
 * FAULT_POST_STORM posts an event for every one it gets. */
VZ_ENTRY(Write)(void* in, void* out) {
#if defined(FAULT_DOUBLE_RELEASE)
  void* block = vz_keep_event((_WriteParmsIn*)in, (_WriteParmsOut*)out);
  vz_release(&plugin, block);
  vz_release(&plugin, block);
#elif defined(FAULT_POST_STORM)
  /* Answers every event, its own included, with another. */
  (void)out;
  vz_post(&plugin, VZ_KIND_GATE, 0x200, ((_WriteParmsIn*)in)->data,
          ((_WriteParmsIn*)in)->length);
#else
  (void)in;
  (void)out;
#endif
  return 0;
}
#endif

VZ_ENTRY(Close)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

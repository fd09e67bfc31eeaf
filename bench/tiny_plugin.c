/* Bench start-up plugin: the eight entry points and nothing else, calling
 * nothing outside itself, like the smallest plugin could. Copied as
 * t0001.so, t0002.so, ...; the driver writes each copy's number into kNumber,
 * so that every copy has a pluginId of its own.
 *
 * Built with VZBENCH_MARK it is t0000.so, first in delivery order: it writes
 * one byte to the descriptor VZBENCH_MARK_FD names when the core's
 * "successfully started" line reaches its Write, the driver's clock for a
 * start without a console. */
#include <vuzozor/plugin.h>

#ifdef VZBENCH_MARK
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#endif

/* The driver finds the marker and overwrites the four digits after it. */
static const volatile char kNumber[] = "VZBENCH-PLUGIN-NUMBER:0000";

static uint32_t Number(void) {
  uint32_t number = 0;
  for (unsigned at = sizeof kNumber - 5; at < sizeof kNumber - 1; ++at)
    number = number * 10 + (uint32_t)(kNumber[at] - '0');
  return number;
}

#ifdef VZBENCH_MARK
static int markFd = -1;
#endif

VZ_ENTRY(Load)(void* in, void* out) {
  (void)in;
  _LoadParmsOut* info = (_LoadParmsOut*)out;
  /* Bits 20..31: unique up to number 2046 (2047 would be the core's). */
  info->pluginId = (Number() + 1) << 20;
  vz_subscribe(info, VZ_KIND_BITS, 0xFFFFFFFFu); /* close key 0xFFFFFFFF too */
  info->wantsEvents = 1;
#ifdef VZBENCH_MARK
  const char* mark = getenv("VZBENCH_MARK_FD");
  if (mark != NULL) markFd = atoi(mark);
#endif
  return 0;
}

VZ_ENTRY(Unload)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
VZ_ENTRY(Open)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
VZ_ENTRY(Close)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
VZ_ENTRY(Read)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
VZ_ENTRY(Seek)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
VZ_ENTRY(IOCTL)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

static volatile unsigned char sink;

VZ_ENTRY(Write)(void* in, void* out) {
  const _WriteParmsIn* event = (const _WriteParmsIn*)in;
  (void)out;
  if (event->length != 0) sink = *(const unsigned char*)event->data;
#ifdef VZBENCH_MARK
  if (markFd >= 0 && (event->kinds & VZ_KIND_LOG) != 0 && event->length != 0 &&
      strstr((const char*)event->data, "successfully started") != NULL) {
    if (write(markFd, "s", 1) == 1) markFd = -1;
  }
#endif
  return 0;
}

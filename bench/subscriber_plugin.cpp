// Bench subscriber: takes every producer's events through Write and reads
// the first byte of each block; the last subscriber in delivery order also
// keeps the tally. Copied as s00.so, s01.so, ...
#include <vuzozor/plugin.h>

#include <cstring>

#include "bench_counter.h"

namespace {

int self = 0;
bool last = false;
volatile unsigned char sink;

}  // namespace

VZ_ENTRY(Load)(void*, void* out) {
  self = vzbench::JoinAsSubscriber();
  last = self == vzbench::Settings().subscribers - 1;
  auto* info = static_cast<_LoadParmsOut*>(out);
  info->pluginId = vzbench::SubscriberId(self);
  // Words of 0: only events of class 0 match, not the core's documents.
  info->wantsEvents = 1;
  return 0;
}

VZ_ENTRY(Write)(void* in, void*) {
  const auto* event = static_cast<const _WriteParmsIn*>(in);
  if (event->length != 0)
    sink = *static_cast<const unsigned char*>(event->data);
  if (!last) return 0;
  const int producer = vzbench::ProducerIndex(event->source);
  if (producer < 0) return 0;
  int64_t postedAt;
  std::memcpy(&postedAt, event->reserved40, sizeof postedAt);
  if (postedAt == 0) {
    vzbench::OnWarmUp();
  } else {
    vzbench::OnDelivered(producer, postedAt);
  }
  return 0;
}

VZ_ENTRY(Unload)(void*, void*) { return 0; }

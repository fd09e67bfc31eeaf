// Bench producer: posts the case's events from its worker thread through the
// plugin-event entry, as fast as the closed loop (or the pacing) allows.
// Copied as p00.so, p01.so, ...; each copy is one producer.
#include <time.h>
#include <vuzozor/plugin.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "bench_counter.h"

namespace {

vuzozor::Plugin plugin;
int self = 0;
std::atomic<bool> closing{false};

// Class 0 matches every subscriber. One block serves every post.
_EventParmsIn MakeEvent(void* data, uint32_t length) {
  return plugin.Event(VZ_KIND_STATUS, 0, data, length);
}

// The post time travels in bytes the core hands to subscribers unchanged;
// 0 marks the warm-up event.
int32_t Post(_EventParmsIn& event, int64_t stamp) {
  std::memcpy(event.reserved32, &stamp, sizeof stamp);
  return plugin.Call(event);
}

void RunProducer() {
  const vzbench::BusSettings& settings = vzbench::Settings();
  if (self == 0) {
    _EventParmsIn warmUp = MakeEvent(nullptr, 0);
    Post(warmUp, 0);
  }
  if (!vzbench::WaitForStart(closing)) return;
  std::vector<unsigned char> source(
      settings.payload == 0 ? 1 : settings.payload,
      static_cast<unsigned char>(self + 1));
  _EventParmsIn event = MakeEvent(
      settings.payload == 0 ? nullptr : source.data(), settings.payload);
  const uint64_t count = vzbench::EventsOf(self);
  for (uint64_t k = 0; k < count; ++k) {
    if (!vzbench::BeforePost(self, k, closing)) return;
    if (Post(event, vzbench::NowNs()) != VZ_RESULT_DONE) return;
  }
}

}  // namespace

VZ_ENTRY(Load)(void* in, void* out) {
  self = vzbench::JoinAsProducer();
  static_cast<_LoadParmsOut*>(out)->wantsWorker = 1;
  return plugin.Load(in, out, vzbench::ProducerId(self));
}

VZ_ENTRY(IOCTL)(void* in, void*) {
  if (static_cast<_IoctlParmsIn*>(in)->code != VZ_IOCTL_WORKER) return 0;
  RunProducer();
  while (!closing.load()) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

VZ_ENTRY(Close)(void*, void*) {
  closing = true;
  return 0;
}

VZ_ENTRY(Unload)(void*, void*) { return 0; }

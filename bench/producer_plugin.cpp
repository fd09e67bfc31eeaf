// Bench producer: posts the case's events from its worker thread through the
// plugin-event entry, as fast as the closed loop (or the pacing) allows.
// Copied as p00.so, p01.so, ...; each copy is one producer.
#include <time.h>
#include <vuzozor/plugin_api.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "bench_counter.h"

namespace {

PluginEventEntry core = nullptr;
int self = 0;
std::atomic<bool> closing{false};

_EventParmsIn MakeEvent(void* data, uint32_t length) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.length = length;
  event.data = data;
  event.source = vzbench::ProducerId(self);
  event.kinds = VZ_KIND_3;
  event.class_ = 0;  // matches every subscriber
  return event;
}

// The post time travels in bytes the core hands to subscribers unchanged;
// 0 marks the warm-up event.
int32_t Post(_EventParmsIn& event, int64_t stamp) {
  std::memcpy(event.reserved32, &stamp, sizeof stamp);
  _EventParmsOut out{};
  out.size = sizeof out;
  out.version = 1;
  core(&event, &out);
  return out.result;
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

VZ_EXPORT int32_t Load(void* in, void* out) {
  core = static_cast<_LoadParmsIn*>(in)->eventEntry;
  self = vzbench::JoinAsProducer();
  auto* info = static_cast<_LoadParmsOut*>(out);
  info->pluginId = vzbench::ProducerId(self);
  info->wantsWorker = 1;
  return 0;
}

VZ_EXPORT int32_t IOCTL(void* in, void*) {
  if (static_cast<_IoctlParmsIn*>(in)->code != VZ_IOCTL_WORKER) return 0;
  RunProducer();
  while (!closing.load()) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

VZ_EXPORT int32_t Close(void*, void*) {
  closing = true;
  return 0;
}

VZ_EXPORT int32_t Unload(void*, void*) { return 0; }

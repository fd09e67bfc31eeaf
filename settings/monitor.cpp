// The periodic monitor: clock jumps, the heap and memory throttling, on
// ioThread every 100 ms.
#include <ctime>
#include <future>

#include <boost/asio/post.hpp>

#ifdef VZ_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "core/vuzozor.h"
#include "log/log_message.h"
#include "settings/memory_rules.h"

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(100);

// The allocator's count of bytes allocated and not freed; false when the
// process does not run on tcmalloc.
bool AllocatedBytes(std::size_t& bytes) {
#ifdef VZ_WITH_TCMALLOC
  return MallocExtension::instance()->GetNumericProperty(
      "generic.current_allocated_bytes", &bytes);
#else
  (void)bytes;
  return false;
#endif
}

}  // namespace

void vuzozor::ArmMonitorTimer() {
  monitorTimer.async_wait(
      [this](const boost::system::error_code& error) { OnMonitorTimer(error); });
}

void vuzozor::OnMonitorTimer(const boost::system::error_code& error) {
  // A tick that completed just before the cancel must not re-arm either.
  if (error || monitor.stopped) return;
  MonitorTick();
}

void vuzozor::MonitorTick() {
  if (monitor.heapLimit == 0) {
    uint64_t totalRam = 0;
    std::string machine;
    monitor.heapLimit = ReadMachine(totalRam, machine)
                            ? HeapLimitFor(totalRam, machine)
                            : kDefaultHeapLimit;
  }
  const std::time_t now = std::time(nullptr);
  if (monitor.lastWallSecond != 0) {
    const int32_t step = WallClockStep(monitor.lastWallSecond, now);
    if (step > 1 || step < -1) {
      CORE_LOG(VZ_LEVEL_WARNING, "system time changed by %d seconds", step);
    }
  } else if (throttlingEnabled) {
    PublishMemoryStatus();
  }
  std::size_t allocated = 0;
  if (throttlingEnabled && now != monitor.lastWallSecond &&
      AllocatedBytes(allocated)) {
    UpdateThrottling(allocated > monitor.heapLimit);
  }
  monitor.lastWallSecond = now;

  CallWatch::Call stalled;
  const int64_t steadyNow = Now();
  if (bus.dispatchWatch().Check(steadyNow, stalled)) {
    CORE_LOG(VZ_LEVEL_WARNING, "plugin %s %s has been running for %d seconds",
             stalled.plugin, stalled.entry,
             static_cast<int>((steadyNow - stalled.startedAt) / 1000000000));
  }

  // Asio saturates the expiry at the clock's end rather than overflowing.
  monitorTimer.expires_after(kTickPeriod);
  ArmMonitorTimer();
}

void vuzozor::UpdateThrottling(bool low) {
  const int64_t now = Now();
  throttlingActive = low;
  bus.SetThrottling(low);
  switch (UpdateThrottlingState(lowMemorySince, low, now)) {
    case ThrottlingChange::kTurnedOn:
      CORE_LOG(VZ_LEVEL_WARNING,
               "available system memory is low, throttling video");
      PublishMemoryStatus();
      break;
    case ThrottlingChange::kTurnedOff:
      CORE_LOG(VZ_LEVEL_WARNING,
               "available system memory ok, not throttling video");
      PublishMemoryStatus();
      break;
    case ThrottlingChange::kNone:
      break;
  }
}

void vuzozor::CancelMonitorTimer() {
  std::promise<void> done;
  std::future<void> cancelled = done.get_future();
  boost::asio::post(ioService, [this, &done] {
    monitor.stopped = true;
    monitorTimer.cancel();
    done.set_value();
  });
  // ioThread may have run out of work already (no pipe, an early signal);
  // then nothing else touches the timer and it is cancelled here.
  while (cancelled.wait_for(std::chrono::milliseconds(10)) !=
         std::future_status::ready) {
    if (ioService.stopped()) {
      monitor.stopped = true;
      monitorTimer.cancel();
      return;
    }
  }
}

#include "monitor/monitor.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "base/time_units.h"

namespace vz {

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(100);

// Counts on through a suspend of the machine and a stop of the process, as
// the wall clock does: the reference a wall-clock jump is measured against.
int64_t BootNowNs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

}  // namespace

Monitor::Monitor(boost::asio::io_context& io, CallWatch& dispatchWatch,
                 MemoryStatus memoryStatus, HeapChecked heapChecked,
                 Logger& logger)
    : io_(io),
      dispatchWatch_(dispatchWatch),
      memoryStatus_(std::move(memoryStatus)),
      heapChecked_(std::move(heapChecked)),
      logger_(logger),
      timer_(io, kTickPeriod) {}

void Monitor::Start(bool throttlingEnabled, TickHook tickHook) {
  mainThreadRole.AssertHeld();
  boost::asio::post(
      io_, [this, throttlingEnabled, hook = std::move(tickHook)]() mutable {
        ioThreadRole.AssertHeld();
        throttlingEnabled_ = throttlingEnabled;
        tickHook_ = std::move(hook);
        Arm();
      });
}

void Monitor::Cancel() {
  mainThreadRole.AssertHeld();
  cancelled_.store(true);
  while (ticking_.load()) std::this_thread::yield();
  // Not waited for: the pending wait is dropped whenever the I/O thread gets
  // to it, or with the service.
  boost::asio::post(io_, [this] {
    ioThreadRole.AssertHeld();
    timer_.cancel();
  });
}

void Monitor::Arm() {
  ioThreadRole.AssertHeld();
  timer_.async_wait([this](const boost::system::error_code& error) {
    ioThreadRole.AssertHeld();
    if (error) return;
    ticking_.store(true);
    // A tick that completed just before the cancel must not re-arm either.
    if (!cancelled_.load()) Tick();
    ticking_.store(false);
  });
}

void Monitor::Tick() {
  ioThreadRole.AssertHeld();
  if (heapLimit_ == 0) {
    uint64_t totalRam = 0;
    std::string machine;
    heapLimit_ = ReadMachine(totalRam, machine)
                     ? HeapLimitFor(totalRam, machine)
                     : kDefaultHeapLimit;
  }
  const std::time_t now = std::time(nullptr);
  const int64_t tickNs = BootNowNs();
  if (lastWallSecond_ != 0) {
    // A pause of the process, or of this thread in a slow call, moves both
    // clocks alike and is no change of the time.
    const int32_t step =
        WallClockStep(lastWallSecond_, now, tickNs - lastTickNs_);
    if (step > 1 || step < -1) {
      logger_.Log(VZ_LEVEL_WARNING, "system time changed by %d seconds", step);
    }
  } else if (throttlingEnabled_) {
    memoryStatus_(throttling_.load());
  }
  std::size_t allocated = 0;
  if (throttlingEnabled_ && now != lastWallSecond_ &&
      AllocatedHeapBytes(allocated)) {
    UpdateThrottling(allocated > heapLimit_);
  }
  lastWallSecond_ = now;
  lastTickNs_ = tickNs;

  CallWatch::Call stalled;
  const int64_t steadyNow = SteadyNowNs();
  if (dispatchWatch_.Check(steadyNow, stalled)) {
    logger_.Log(VZ_LEVEL_WARNING,
                "plugin %s %s has been running for %d seconds", stalled.plugin,
                stalled.entry,
                static_cast<int>((steadyNow - stalled.startedAt) /
                                 kNanosecondsPerSecond));
  }

  if (tickHook_) tickHook_(dispatchWatch_.Stalled(steadyNow), steadyNow);

  // Asio saturates the expiry at the clock's end rather than overflowing.
  timer_.expires_after(kTickPeriod);
  Arm();
}

void Monitor::UpdateThrottling(bool low) {
  ioThreadRole.AssertHeld();
  const int64_t now = SteadyNowNs();
  throttling_ = low;
  heapChecked_(low);
  switch (UpdateThrottlingState(lowMemorySince_, low, now)) {
    case ThrottlingChange::kTurnedOn:
      logger_.Log(VZ_LEVEL_WARNING,
                  "available system memory is low, throttling video");
      memoryStatus_(low);
      break;
    case ThrottlingChange::kTurnedOff:
      logger_.Log(VZ_LEVEL_WARNING,
                  "available system memory ok, not throttling video");
      memoryStatus_(low);
      break;
    case ThrottlingChange::kNone:
      break;
  }
}

}  // namespace vz

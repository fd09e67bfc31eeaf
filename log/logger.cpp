#include "log/logger.h"

#include <cstdarg>
#include <cstdio>
#include <thread>

#include "log/log_message.h"

namespace vz {

namespace {

// How often DetachForwarder looks whether the forwards have ended.
constexpr std::chrono::milliseconds kDetachPoll{1};

}  // namespace

void Logger::Log(int32_t level, const char* format, ...) {
  char text[kLogTextCapacity];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) {
    text[0] = '\0';
    n = 0;
  }
  sink_.Write(VZ_CORE_MODULE_ID, level, text);
  // The plugins never see the core's debug lines.
  if (level == VZ_LEVEL_DEBUG) return;

  // Counted before the forwarder is read, both seq_cst: DetachForwarder,
  // having cleared it, then sees this forward.
  forwarding_.fetch_add(1, std::memory_order_seq_cst);
  if (LogForwarder* forwarder = forwarder_.load(std::memory_order_seq_cst)) {
    const uint32_t length =
        (n < kLogTextCapacity ? n : kLogTextCapacity - 1) + 1;
    _EventParmsIn event;
    _EventParmsOut result;
    FillLogEvent(event, result, VZ_CORE_MODULE_ID, level, text, length);
    forwarder->ForwardLog(event);
  }
  forwarding_.fetch_sub(1, std::memory_order_release);
}

void Logger::DetachForwarder() {
  forwarder_.store(nullptr, std::memory_order_seq_cst);
  const auto said = std::chrono::steady_clock::now() + kDetachWait;
  bool late = false;
  while (forwarding_.load(std::memory_order_acquire) != 0) {
    if (!late && std::chrono::steady_clock::now() >= said) {
      late = true;
      sink_.Write(VZ_CORE_MODULE_ID, VZ_LEVEL_CRITICAL,
                  "log lines still being forwarded after 5 seconds; waiting "
                  "for them");
    }
    std::this_thread::sleep_for(kDetachPoll);
  }
}

}  // namespace vz

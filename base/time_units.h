// Conversions between the units of the steady clock's readings.
#ifndef VZ_BASE_TIME_UNITS_H_
#define VZ_BASE_TIME_UNITS_H_

#include <chrono>
#include <cstdint>

namespace vz {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// The steady clock's reading in nanoseconds. Any thread.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vz

#endif  // VZ_BASE_TIME_UNITS_H_

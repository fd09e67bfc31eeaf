// Conversions between the units of the steady clock's readings.
#ifndef VZ_BASE_TIME_UNITS_H_
#define VZ_BASE_TIME_UNITS_H_

#include <cstdint>

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

#endif  // VZ_BASE_TIME_UNITS_H_

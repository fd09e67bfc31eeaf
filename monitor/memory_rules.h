// The monitor's rules, kept free of clocks and system calls so they can be
// checked case by case.
#ifndef VZ_MONITOR_MEMORY_RULES_H_
#define VZ_MONITOR_MEMORY_RULES_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

namespace vz {

// Allocated bytes above which memory counts as low, from the machine's total
// RAM (bytes) and its kernel machine name.
uint32_t HeapLimitFor(uint64_t totalRam, const std::string& machine);

// What the machine says: total RAM and machine name. False when the system
// cannot tell; the default limit then applies.
bool ReadMachine(uint64_t& totalRam, std::string& machine);

// The allocator's count of bytes allocated and not freed; false when the
// process does not run on tcmalloc. Any thread.
bool AllocatedHeapBytes(std::size_t& bytes);

constexpr uint32_t kDefaultHeapLimit = 0x80000000u;
constexpr int64_t kNotThrottling = std::numeric_limits<int64_t>::max();
constexpr int64_t kThrottlingHoldOff = 60'000'000'000;  // ns

enum class ThrottlingChange { kNone, kTurnedOn, kTurnedOff };

// One heap check at steady time `now` (ns). `lowMemorySince` is the time of
// the latest low reading while throttling, else kNotThrottling; it is updated.
ThrottlingChange UpdateThrottlingState(int64_t& lowMemorySince, bool low,
                                       int64_t now);

// How far the wall clock moved against a clock that only counts on, in whole
// seconds, rounded: the wall-clock readings `previous` and `now` (whole
// seconds) less the `elapsedNs` the other clock counted between them. 0 or
// ±1 for a clock that was not set, however long the gap.
int32_t WallClockStep(std::time_t previous, std::time_t now, int64_t elapsedNs);

}  // namespace vz

#endif  // VZ_MONITOR_MEMORY_RULES_H_

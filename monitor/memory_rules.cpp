#include "monitor/memory_rules.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>

#ifdef VZ_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace vz {

bool AllocatedHeapBytes(std::size_t& bytes) {
#ifdef VZ_WITH_TCMALLOC
  return MallocExtension::instance()->GetNumericProperty(
      "generic.current_allocated_bytes", &bytes);
#else
  (void)bytes;
  return false;
#endif
}

uint32_t HeapLimitFor(uint64_t totalRam, const std::string& machine) {
  constexpr uint64_t kThreeGiB = 0xC0000000u;
  // Exactly 3 GiB is not above the bound, so it gets the 2 GiB default even on x86_64.
  if (totalRam > kThreeGiB) {
    return machine == "x86_64" ? static_cast<uint32_t>(kThreeGiB)
                               : kDefaultHeapLimit;
  }
  if (totalRam > kDefaultHeapLimit) return kDefaultHeapLimit;
  return static_cast<uint32_t>(totalRam);
}

bool ReadMachine(uint64_t& totalRam, std::string& machine) {
  struct sysinfo info {};
  struct utsname name {};
  if (sysinfo(&info) != 0 || uname(&name) != 0) return false;
  // totalram counts units of mem_unit bytes; widening first keeps the product in 64 bits.
  totalRam = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  machine = name.machine;
  return true;
}

ThrottlingChange UpdateThrottlingState(int64_t& lowMemorySince, bool low,
                                       int64_t now) {
  if (low) {
    const bool turnsOn = lowMemorySince == kNotThrottling;
    lowMemorySince = now;
    return turnsOn ? ThrottlingChange::kTurnedOn : ThrottlingChange::kNone;
  }
  // kNotThrottling is the largest int64_t, so without throttling this returns at once. After a low
  // reading at 10 s, a normal one at 69 s changes nothing and one at 70 s turns throttling off.
  if (lowMemorySince > now - kThrottlingHoldOff) return ThrottlingChange::kNone;
  lowMemorySince = kNotThrottling;
  return ThrottlingChange::kTurnedOff;
}

int32_t WallClockStep(std::time_t previous, std::time_t now,
                      int64_t elapsedNs) {
  const double seconds =
      std::difftime(now, previous) - static_cast<double>(elapsedNs) / 1e9;
  return static_cast<int32_t>(
      std::round(std::clamp(seconds, double{INT32_MIN}, double{INT32_MAX})));
}

}  // namespace vz

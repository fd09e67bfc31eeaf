// What /healthz answers. The statistics document comes through the one
// dispatch loop, so a loop held up by a plugin shows as a document that is
// late: 2.5 intervals without one is a stall.
#ifndef VZ_EXPORTERS_PROMETHEUS_HEALTH_H_
#define VZ_EXPORTERS_PROMETHEUS_HEALTH_H_

#include <cstdint>
#include <string>

namespace vzprom {

// The document is late after this many intervals (in tenths: 2.5).
inline constexpr uint64_t kLateIntervalsTenths = 25;

struct HealthState {
  bool stopping = false;  // Close has begun
  bool hasDocument = false;
  uint64_t sinceDocumentMs = 0;  // since the last document came
  uint64_t intervalMs = 0;       // the last document's
  uint64_t sinceOpenMs = 0;
  uint64_t startGraceMs = 0;
};

struct Verdict {
  int status = 200;         // 200 or 503
  std::string text = "ok";  // one line, without its newline
};

Verdict Judge(const HealthState& state);

}  // namespace vzprom

#endif  // VZ_EXPORTERS_PROMETHEUS_HEALTH_H_

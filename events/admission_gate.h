// Admission of gated events: a source admits itself with an `admit` event and
// may then pass a bounded number of gated events.
#ifndef VZ_EVENTS_ADMISSION_GATE_H_
#define VZ_EVENTS_ADMISSION_GATE_H_

#include <cstdint>
#include <map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Thread-safe.
class AdmissionGate {
 public:
  // Gated events a source may pass after its admitting one.
  static constexpr uint32_t kLimit = 766;

  // VZ_RESULT_DONE when the event may pass, else the refusal's result code.
  int32_t Admit(uint32_t source, bool admitting, bool throttling)
      EXCLUDES(mutex_);
  void Forget(uint32_t source) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  // Gated events passed since each source's last admitting one.
  std::map<uint32_t, uint32_t> admittedSources_ GUARDED_BY(mutex_);
};

}  // namespace vz

#endif  // VZ_EVENTS_ADMISSION_GATE_H_

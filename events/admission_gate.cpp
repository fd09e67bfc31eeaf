/*
 * Keeps a count for each admitted source under one lock; expiry, throttling and Forget erase the
 * entry, so that only a new admitting event lets the source pass again.
 */
#include "events/admission_gate.h"

#include <vuzozor/plugin_api.h>

namespace vz {

int32_t AdmissionGate::Admit(uint32_t source, bool admitting, bool throttling) {
  MutexLock lock(&mutex_);
  auto it = admittedSources_.find(source);
  if (admitting) {
    if (it == admittedSources_.end()) {
      it = admittedSources_.emplace(source, 0).first;
    } else {
      it->second = 0;
    }
  } else {
    if (it == admittedSources_.end()) return VZ_RESULT_NOT_ADMITTED;
    // Tested before counting: 766 events pass and the next one expires.
    if (it->second == kLimit) {
      admittedSources_.erase(it);
      return VZ_RESULT_ADMISSION_EXPIRED;
    }
    ++it->second;
  }
  if (throttling) {
    admittedSources_.erase(it);
    return VZ_RESULT_THROTTLED;
  }
  return VZ_RESULT_DONE;
}

void AdmissionGate::Forget(uint32_t source) {
  MutexLock lock(&mutex_);
  admittedSources_.erase(source);
}

}  // namespace vz

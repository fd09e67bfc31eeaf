/*
 * Keeps one entry per file name in a vector searched from the front under the lock; Record
 * overwrites a known name in place.
 */
#include "xml/save_failures.h"

namespace vz {

void SaveFailures::Record(const std::string& file, int64_t time,
                          const std::string& reason) {
  MutexLock lock(&mutex_);
  Failure* entry = nullptr;
  for (Failure& failure : failures_) {
    if (failure.file == file) entry = &failure;
  }
  if (entry == nullptr) {
    if (failures_.size() == kFiles) {
      // Reached by new names alone: a full table still updates the sixteen it holds.
      ++dropped_;
      return;
    }
    failures_.push_back({file, 0, ""});
    entry = &failures_.back();
  }
  entry->time = time;
  entry->reason = reason.substr(0, kReasonBytes);
}

std::vector<SaveFailures::Failure> SaveFailures::Snapshot() const {
  MutexLock lock(&mutex_);
  return failures_;
}

uint64_t SaveFailures::dropped() const {
  MutexLock lock(&mutex_);
  return dropped_;
}

}  // namespace vz

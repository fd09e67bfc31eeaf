#include "abi/carrier_gate.h"

namespace vz {

CarrierGate::Entry CarrierGate::Enter() {
  MutexLock lock(&mutex_);
  if (closing_) return Entry::kClosing;
  if (threads_ >= kMaxThreads) return Entry::kFull;
  ++inside_;
  ++threads_;
  return Entry::kEntered;
}

void CarrierGate::ThreadEnded() {
  MutexLock lock(&mutex_);
  --threads_;
}

void CarrierGate::Leave() {
  MutexLock lock(&mutex_);
  if (--inside_ == 0) drained_.SignalAll();
}

void CarrierGate::CloseAndDrain() {
  while (!CloseAndDrainFor(std::chrono::hours(1))) continue;
}

bool CarrierGate::CloseAndDrainFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mutex_);
  closing_ = true;
  while (inside_ != 0) {
    if (!drained_.WaitUntil(&mutex_, deadline) &&
        std::chrono::steady_clock::now() >= deadline) {
      return inside_ == 0;
    }
  }
  return true;
}

}  // namespace vz

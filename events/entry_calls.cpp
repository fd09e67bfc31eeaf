#include "events/entry_calls.h"

#include <thread>

namespace vz {

namespace {

std::atomic<uint32_t> nextThreadSlot{0};
// 0 until this thread's first call; then its slot plus one.
thread_local uint32_t threadSlot = 0;

}  // namespace

std::atomic<int64_t>& EntryCalls::Slot() {
  if (threadSlot == 0) {
    threadSlot =
        nextThreadSlot.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
  }
  return counters_[threadSlot - 1].calls;
}

int64_t EntryCalls::InProgress() const {
  int64_t calls = 0;
  for (const Counter& counter : counters_) {
    calls += counter.calls.load(std::memory_order_seq_cst);
  }
  return calls;
}

bool EntryCalls::WaitForNoneFor(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (InProgress() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace vz

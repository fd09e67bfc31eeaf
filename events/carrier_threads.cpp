/*
 * Runs each carrier on its own joinable thread and counts it until it has been joined. A caller
 * reserves a place, starts the thread, and Reap later joins it and returns the place. The atomic
 * count bounds the threads, while the mutex guards the list of handles.
 */
#include "events/carrier_threads.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "base/thread_label.h"

namespace vz {

namespace {

struct StartBlock {
  void (*body)(void* arg);
  void* arg;
  std::shared_ptr<CarrierGate> gate;
};

void* CarrierMain(void* arg) {
  ScopedThreadLabel label("carrier thread");
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  start->body(start->arg);
  // Last use of the gate here; ThreadEnded follows only after the join.
  start->gate->Leave();
  return nullptr;
}

}  // namespace

CarrierThreads::CarrierThreads() {
  MutexLock lock(&mutex_);
  running_.reserve(kMax);
}

CarrierThreads::~CarrierThreads() {
  MutexLock lock(&mutex_);
  for (Handle& handle : running_) {
    pthread_join(handle.thread, nullptr);
    handle.gate->ThreadEnded();
  }
  running_.clear();
}

void CarrierThreads::Reap() {
  MutexLock lock(&mutex_);
  for (std::size_t i = 0; i < running_.size();) {
    // Non-zero for a thread still running, which keeps its place.
    if (pthread_tryjoin_np(running_[i].thread, nullptr) != 0) {
      ++i;
      continue;
    }
    running_[i].gate->ThreadEnded();
    // The last handle fills the gap, so the index stays put to look at it next.
    running_[i] = std::move(running_.back());
    running_.pop_back();
    reserved_.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool CarrierThreads::Reserve() {
  // fetch_add returns the old count: 255 takes the last place, 256 is refused and undone.
  if (reserved_.fetch_add(1, std::memory_order_relaxed) < kMax) return true;
  reserved_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void CarrierThreads::Unreserve() {
  reserved_.fetch_sub(1, std::memory_order_relaxed);
}

bool CarrierThreads::Start(void (*body)(void* arg), void* arg,
                           std::shared_ptr<CarrierGate> gate,
                           char (&failure)[192]) {
  auto* start = new (std::nothrow) StartBlock{body, arg, gate};
  if (start == nullptr) {
    std::snprintf(failure, sizeof failure, "no memory for its thread");
    return false;
  }
  MutexLock lock(&mutex_);
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, CarrierMain, start);
  if (error != 0) {
    // CarrierMain frees the block on a started thread; without one it is still owned here.
    delete start;
    char text[128];
    std::snprintf(failure, sizeof failure, "no thread: %s",
                  strerror_r(error, text, sizeof text));
    return false;
  }
  // Within capacity: at most kMax places are reserved.
  running_.push_back({thread, std::move(gate)});
  return true;
}

}  // namespace vz

#include "events/overload_report.h"

namespace vz {

void PostRefusals::Count(uint32_t source, bool logLine) {
  total_.fetch_add(1, std::memory_order_relaxed);
  {
    MutexLock lock(&mutex_);
    ++counts_.total;
    Source* found = nullptr;
    for (std::size_t i = 0; i < counts_.used; ++i) {
      if (counts_.sources[i].source == source) found = &counts_.sources[i];
    }
    if (found == nullptr && counts_.used < kSources) {
      found = &counts_.sources[counts_.used++];
      found->source = source;
    }
    if (found == nullptr) {
      ++counts_.otherPosts;
    } else {
      ++found->posts;
      if (logLine) ++found->logLines;
    }
  }
  if (!pending_.load(std::memory_order_relaxed)) {
    pending_.store(true, std::memory_order_relaxed);
  }
}

PostRefusals::Counts PostRefusals::Take() {
  MutexLock lock(&mutex_);
  Counts taken = counts_;
  counts_ = Counts();
  pending_.store(false, std::memory_order_relaxed);
  return taken;
}

void SubscriberTimes::Add(uint32_t pluginId, const char* fileName, int64_t ns) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (subscribers_[i].pluginId == pluginId) {
      subscribers_[i].ns += ns;
      ++subscribers_[i].calls;
      return;
    }
  }
  if (used_ == kSubscribers) return;
  subscribers_[used_++] = {pluginId, fileName, ns, 1};
}

SubscriberTimes::Subscriber SubscriberTimes::Slowest() const {
  Subscriber slowest;
  for (std::size_t i = 0; i < used_; ++i) {
    if (slowest.fileName == nullptr || subscribers_[i].ns > slowest.ns) {
      slowest = subscribers_[i];
    }
  }
  return slowest;
}

}  // namespace vz

#include "tools/rodere/restart_policy.h"

#include <algorithm>

namespace rodere {

std::optional<std::chrono::seconds> RestartPolicy::Next(Clock::time_point now,
                                                        Clock::duration ran) {
  if (ran >= kGoodRun) nextDelay_ = kFirstDelay;
  while (!restarts_.empty() && now - restarts_.front() >= window_) {
    restarts_.pop_front();
  }
  if (static_cast<int>(restarts_.size()) >= limit_) return std::nullopt;
  restarts_.push_back(now);
  const std::chrono::seconds delay = nextDelay_;
  nextDelay_ = std::min(nextDelay_ * 2, kLongestDelay);
  return delay;
}

}  // namespace rodere

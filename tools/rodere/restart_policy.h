// When rodere starts the core again after an exit that no stop asked for.
#ifndef VZ_TOOLS_RODERE_RESTART_POLICY_H_
#define VZ_TOOLS_RODERE_RESTART_POLICY_H_

#include <chrono>
#include <deque>
#include <optional>

namespace rodere {

// The wait before a restart starts at kFirstDelay and doubles with each
// restart up to kLongestDelay; a core that ran for kGoodRun before it ended
// starts the series again. More than `limit` restarts within `window` and
// it gives up. Used by rodere's one thread.
class RestartPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kLongestDelay{30};
  static constexpr std::chrono::seconds kGoodRun{60};

  RestartPolicy(int limit, std::chrono::seconds window)
      : limit_(limit), window_(window) {}

  // For a core that ended unexpectedly at `now` after running for `ran`:
  // the wait before it starts again, or nothing when that restart would be
  // one too many.
  std::optional<std::chrono::seconds> Next(Clock::time_point now,
                                           Clock::duration ran);
  // Restarts within the window, the one Next just granted included.
  int restartsInWindow() const { return static_cast<int>(restarts_.size()); }
  int limit() const { return limit_; }
  std::chrono::seconds window() const { return window_; }

 private:
  const int limit_;
  const std::chrono::seconds window_;
  // Times of the restarts within the window, oldest first; at most limit_.
  std::deque<Clock::time_point> restarts_;
  std::chrono::seconds nextDelay_ = kFirstDelay;
};

}  // namespace rodere

#endif  // VZ_TOOLS_RODERE_RESTART_POLICY_H_

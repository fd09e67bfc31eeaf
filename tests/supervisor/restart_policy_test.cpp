#include "tools/rodere/restart_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace rodere {
namespace {

using std::chrono::seconds;
using Clock = RestartPolicy::Clock;

// The waits granted for cores that each ran `ran` and ended `apart` after
// the previous restart; 0 where the policy gave up.
std::vector<long> Waits(RestartPolicy& policy, int exits, seconds ran,
                        seconds apart, Clock::time_point& now) {
  std::vector<long> waits;
  for (int i = 0; i < exits; ++i) {
    const auto wait = policy.Next(now, ran);
    waits.push_back(wait ? static_cast<long>(wait->count()) : 0);
    now += apart + (wait ? *wait : seconds(0));
  }
  return waits;
}

TEST(RestartPolicy, DoublesUpToThirtySecondsAndStartsOverAfterAGoodRun) {
  RestartPolicy policy(100, seconds(600));
  Clock::time_point now{};
  EXPECT_EQ(Waits(policy, 8, seconds(1), seconds(1), now),
            (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  // A minute of running starts the series again; a shorter run goes on.
  EXPECT_EQ(Waits(policy, 1, seconds(60), seconds(60), now),
            (std::vector<long>{1}));
  EXPECT_EQ(Waits(policy, 2, seconds(59), seconds(59), now),
            (std::vector<long>{2, 4}));
}

TEST(RestartPolicy, GivesUpPastTheLimitWithinTheWindowOnly) {
  {
    RestartPolicy policy(3, seconds(600));
    Clock::time_point now{};
    // The fourth restart within ten minutes is refused, and so is any
    // other until the first leaves the window.
    EXPECT_EQ(Waits(policy, 5, seconds(1), seconds(1), now),
              (std::vector<long>{1, 2, 4, 0, 0}));
    EXPECT_EQ(policy.restartsInWindow(), 3);
  }
  {
    RestartPolicy policy(3, seconds(600));
    Clock::time_point now{};
    // Restarts four minutes apart: the oldest has left the window by the
    // fourth.
    EXPECT_EQ(Waits(policy, 6, seconds(1), seconds(240), now),
              (std::vector<long>{1, 2, 4, 8, 16, 30}));
    EXPECT_LE(policy.restartsInWindow(), 3);
  }
  {
    RestartPolicy policy(0, seconds(600));
    Clock::time_point now{};
    EXPECT_EQ(Waits(policy, 1, seconds(1), seconds(1), now),
              (std::vector<long>{0}));
  }
}

}  // namespace
}  // namespace rodere

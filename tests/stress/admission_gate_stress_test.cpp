// The admission gate's counts, from several sources at once: each source is
// shared by a few threads that pass gated events until the gate refuses
// them. Whatever the interleaving, a source passes exactly kLimit events
// after its admitting one, the next is the one that finds the admission
// expired, and every later one finds it not admitted; a throttled event ends
// the admission at once.
#include <gtest/gtest.h>
#include <vuzozor/plugin_api.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "events/admission_gate.h"
#include "tests/stress/stress.h"

using namespace vz;

namespace {

constexpr int kSources = 4;
constexpr int kThreadsPerSource = 3;
constexpr int kRounds = 60;
// In these rounds the first thread of a source passes one event while
// throttling, at its this-many-th call.
constexpr int kThrottleEvery = 4;
constexpr int kThrottleAt = 50;

struct Tally {
  std::atomic<uint32_t> done{0}, expired{0}, notAdmitted{0}, throttled{0},
      other{0};
  void Count(int32_t result) {
    switch (result) {
      case VZ_RESULT_DONE:
        done.fetch_add(1);
        break;
      case VZ_RESULT_ADMISSION_EXPIRED:
        expired.fetch_add(1);
        break;
      case VZ_RESULT_NOT_ADMITTED:
        notAdmitted.fetch_add(1);
        break;
      case VZ_RESULT_THROTTLED:
        throttled.fetch_add(1);
        break;
      default:
        other.fetch_add(1);
        break;
    }
  }
};

TEST(AdmissionGateStress, EachSourcePassesExactlyItsLimitPerAdmission) {
  AdmissionGate gate;
  std::atomic<int> wrongRounds{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<std::barrier<>>> barriers;
  std::vector<std::unique_ptr<Tally>> tallies;
  for (int s = 0; s < kSources; ++s) {
    barriers.push_back(std::make_unique<std::barrier<>>(kThreadsPerSource));
    tallies.push_back(std::make_unique<Tally>());
  }
  for (int s = 0; s < kSources; ++s) {
    for (int t = 0; t < kThreadsPerSource; ++t) {
      threads.emplace_back([&, s, t] {
        const uint32_t source = 0x00100000u + (static_cast<uint32_t>(s) << 20);
        std::barrier<>& barrier = *barriers[s];
        Tally& tally = *tallies[s];
        for (int round = 0; round < kRounds; ++round) {
          const bool throttleRound = round % kThrottleEvery == 1;
          if (t == 0) {
            // Another source's traffic, and a forget of a source that never
            // came, must not touch this source's count.
            gate.Forget(source + 1);
            if (gate.Admit(source, true, false) != VZ_RESULT_DONE) {
              wrongRounds.fetch_add(1);
            }
          }
          barrier.arrive_and_wait();
          for (int call = 1;; ++call) {
            const bool throttling =
                throttleRound && t == 0 && call == kThrottleAt;
            const int32_t result = gate.Admit(source, false, throttling);
            tally.Count(result);
            if (result == VZ_RESULT_NOT_ADMITTED) break;
          }
          barrier.arrive_and_wait();
          if (t == 0) {
            const uint32_t done = tally.done.exchange(0);
            const uint32_t expired = tally.expired.exchange(0);
            const uint32_t throttled = tally.throttled.exchange(0);
            tally.notAdmitted.store(0);
            bool right;
            if (throttled != 0) {
              // The throttled event counts against the limit, so it could
              // only come before the limit was reached.
              right = throttled == 1 && expired == 0 &&
                      done + throttled <= AdmissionGate::kLimit;
            } else {
              right = expired == 1 && done == AdmissionGate::kLimit;
            }
            if (!right || tally.other.load() != 0) {
              ADD_FAILURE()
                  << "source " << s << " round " << round << ": passed " << done
                  << ", expired " << expired << ", throttled " << throttled;
              wrongRounds.fetch_add(1);
            }
          }
          barrier.arrive_and_wait();
        }
      });
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrongRounds.load(), 0);
}

}  // namespace

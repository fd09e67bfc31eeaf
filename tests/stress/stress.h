// Small helpers shared by the stress tests.
#ifndef VZ_TESTS_STRESS_STRESS_H_
#define VZ_TESTS_STRESS_STRESS_H_

#include <chrono>
#include <cstdint>
#include <thread>

namespace stress {

// How long a thread waits for something another thread must do before the
// test calls it lost: far beyond any scheduling delay on a loaded 2-core CI
// machine under ThreadSanitizer, so reaching it means the protocol failed.
constexpr auto kLostAfter = std::chrono::seconds(20);

// A small fast generator: each thread has its own, seeded apart.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15u + 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 16);
  }
  // True about one time in `n`.
  bool OneIn(uint32_t n) { return Next() % n == 0; }

 private:
  uint64_t state_;
};

// Spins, then yields: for waits that are usually short.
template <typename Condition>
bool WaitFor(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + kLostAfter;
  for (int i = 0; !done(); ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace stress

#endif  // VZ_TESTS_STRESS_STRESS_H_

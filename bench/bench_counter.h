// What the event-bus benchmark plugins share inside one core process: the
// case's settings, the producers' flow control and the last subscriber's
// tally.
//
// Every bench plugin links this one shared library, so its state exists once
// per process however many plugin copies are loaded. Settings come from the
// environment the driver gives the core (VZBENCH_*). Producers call in from
// their worker threads; the last subscriber calls in from inside Write, on
// the core's main thread. Lock-free apart from the one-time setup.
#ifndef VZ_BENCH_BENCH_COUNTER_H_
#define VZ_BENCH_BENCH_COUNTER_H_

#include <atomic>
#include <cstdint>
#include <string>

#define VZBENCH_API __attribute__((visibility("default")))

namespace vzbench {

struct BusSettings {
  int producers = 1;
  int subscribers = 1;
  uint32_t payload = 64;     // bytes of each event's data block
  uint64_t events = 100000;  // all producers together
  double rate = 0;         // events/s of all producers; 0: as fast as possible
  uint64_t window = 0;     // events in flight at most; 0: open loop
  std::string resultPath;  // where the result line is written at the end
};

// Read once from the environment, on first use. Any thread.
VZBENCH_API const BusSettings& Settings();
VZBENCH_API int64_t NowNs();

// Load, main thread: the caller's index among its kind, in load order.
VZBENCH_API int JoinAsProducer();
VZBENCH_API int JoinAsSubscriber();
VZBENCH_API int JoinAsBystander();
// The pluginId of producer `index`, and back (-1: not a producer).
VZBENCH_API uint32_t ProducerId(int index);
VZBENCH_API int ProducerIndex(uint32_t source);
VZBENCH_API uint32_t SubscriberId(int index);
// Plugin numbers 0x800 and up, clear of 1024 subscribers: room for 2048.
VZBENCH_API uint32_t BystanderId(int index);

// Producer thread. Events that producer `index` posts.
VZBENCH_API uint64_t EventsOf(int index);
// Waits until the warm-up event has reached the last subscriber; false when
// `closing` was set first.
VZBENCH_API bool WaitForStart(const std::atomic<bool>& closing);
// Before the k-th post of producer `index`: waits while the producer is a
// window ahead of the deliveries of its events, then until the paced time of
// the post. False when `closing` was set meanwhile.
VZBENCH_API bool BeforePost(int index, uint64_t k,
                            const std::atomic<bool>& closing);

// The last subscriber, inside Write (main thread).
VZBENCH_API void OnWarmUp();
VZBENCH_API void OnDelivered(int producer, int64_t postedAt);

}  // namespace vzbench

#endif  // VZ_BENCH_BENCH_COUNTER_H_

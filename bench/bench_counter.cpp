/*
 * Paces and times one event-bus run from both ends: producer threads block in WaitForStart and
 * BeforePost, the main thread tallies in OnWarmUp and OnDelivered, and they meet in the single
 * Bench that State() builds on first use. OnWarmUp stores startedAt, which releases the producers.
 * Deliveries then add latencies and, in batches, publish counts that BeforePost reads to hold a
 * producer to its limit. The delivery that reaches the total stops the counters and writes the
 * result line.
 */
#include "bench_counter.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "hw_counters.h"

namespace vzbench {
namespace {

constexpr int kMaxProducers = 64;
// The last subscriber publishes its count to the producer this often: one
// shared cache line touched per event would slow down the dispatcher.
constexpr uint64_t kPublishEvery = 32;
// The closed loop never holds more payload than this in flight.
constexpr uint64_t kMaxBytesInFlight = 256ull << 20;

// Base 0 lets the prefix choose the base: 0x40 is 64 and 010 is 8. A variable that is set but
// starts with no number yields 0, not the fallback.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 0);
}

// VZBENCH_CPUS="d,p[,p...]": the dispatching thread on CPU d, producer
// threads on the others in turn. Unset: where the scheduler puts them.
std::vector<int> ReadCpus() {
  std::vector<int> cpus;
  const char* text = std::getenv("VZBENCH_CPUS");
  while (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long cpu = std::strtol(text, &end, 10);
    if (end == text || cpu < 0 || cpu >= CPU_SETSIZE) return {};
    cpus.push_back(static_cast<int>(cpu));
    text = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return {};
  }
  // A lone CPU counts as unset: WaitForStart takes a modulo by size() - 1, which must not be zero.
  return cpus.size() >= 2 ? cpus : std::vector<int>{};
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

BusSettings ReadSettings() {
  BusSettings s;
  s.producers = static_cast<int>(EnvNumber("VZBENCH_P", 1));
  // The producer count divides the events and bounds the indices into arrays of kMaxProducers,
  // hence 1 to 64.
  s.producers = std::clamp(s.producers, 1, kMaxProducers);
  s.subscribers = static_cast<int>(EnvNumber("VZBENCH_S", 1));
  s.payload = static_cast<uint32_t>(EnvNumber("VZBENCH_PAYLOAD", 64));
  s.events = EnvNumber("VZBENCH_EVENTS", 100000);
  s.window = EnvNumber("VZBENCH_WINDOW", 0);
  const char* rate = std::getenv("VZBENCH_RATE");
  s.rate = rate == nullptr ? 0 : std::atof(rate);
  const char* result = std::getenv("VZBENCH_RESULT");
  s.resultPath = result == nullptr ? "bench.result" : result;
  return s;
}

struct alignas(64) DeliveredCount {
  std::atomic<uint64_t> value{0};
};

// Process-wide state; the tally is the main thread's alone.
struct Bench {
  const BusSettings settings = ReadSettings();
  // The remainder is dropped: 100000 events over 3 producers make 33333 each and a total of 99999,
  // the count OnDelivered waits for. Members are initialised in declaration order, so settings
  // must stay above those computed from it.
  const uint64_t perProducer = settings.events / settings.producers;
  const uint64_t total = perProducer * settings.producers;
  // Events one producer may have in flight; 0: no limit.
  const uint64_t limit =
      settings.window == 0
          ? 0
          : std::max<uint64_t>(
                64, std::min<uint64_t>(
                        settings.window,
                        kMaxBytesInFlight /
                            std::max<uint32_t>(settings.payload, 1)) /
                        settings.producers);

  std::atomic<int> producersJoined{0};
  std::atomic<int> subscribersJoined{0};
  std::atomic<int> bystandersJoined{0};
  const std::vector<int> cpus = ReadCpus();
  std::atomic<int> producersPinned{0};
  std::atomic<int64_t> startedAt{0};  // 0 until the warm-up arrived
  DeliveredCount published[kMaxProducers];

  // Main thread only.
  uint64_t delivered[kMaxProducers] = {};
  uint64_t deliveredTotal = 0;
  std::vector<int64_t> latencies;
  bool reported = false;
  // Every thread of the core from the warm-up to the last delivery.
  HwCounters counters;
  uint64_t switchesAtStart = 0;
  uint64_t switches = 0;  // voluntary context switches meanwhile

  Bench() { latencies.reserve(total); }
};

Bench& State() {
  static Bench bench;
  return bench;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void Nap() {
  timespec pause{0, 50000};
  nanosleep(&pause, nullptr);
}

// Needs ascending nanoseconds and gives microseconds: with 200 values and q = 0.99 it picks index
// 198. The min covers q = 1, which would index one past the end.
double Percentile(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t at =
      std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()));
  return sorted[at] / 1e3;
}

void WriteResult(Bench& b, int64_t endedAt) {
  std::sort(b.latencies.begin(), b.latencies.end());
  const BusSettings& s = b.settings;
  const double sec = (endedAt - b.startedAt.load()) / 1e9;
  const double events = static_cast<double>(b.deliveredTotal);
  const std::string counted =
      b.counters.Fields("ev", events) + " " +
      b.counters.Fields("delivery", events * s.subscribers);
  char sleeps[64];
  std::snprintf(sleeps, sizeof sleeps, " sleeps_per_kev=%.1f",
                events > 0 ? b.switches * 1000.0 / events : 0.0);
  char line[768];
  std::snprintf(
      line, sizeof line,
      "bus impl=core P=%d S=%d payload=%u rate=%.0f window=%llu events=%llu "
      "sec=%.4f ev_s=%.0f MB_s=%.1f p50_us=%.2f p99_us=%.2f max_us=%.1f "
      "%s%s\n",
      s.producers, s.subscribers, s.payload, s.rate,
      static_cast<unsigned long long>(s.window),
      static_cast<unsigned long long>(b.deliveredTotal), sec,
      b.deliveredTotal / sec, b.deliveredTotal * double(s.payload) / sec / 1e6,
      Percentile(b.latencies, 0.50), Percentile(b.latencies, 0.99),
      b.latencies.empty() ? 0.0 : b.latencies.back() / 1e3, counted.c_str(),
      sleeps);
  // Written whole, then renamed: the driver never reads half a line.
  const std::string partial = s.resultPath + ".part";
  if (FILE* out = std::fopen(partial.c_str(), "w")) {
    std::fputs(line, out);
    std::fclose(out);
    std::rename(partial.c_str(), s.resultPath.c_str());
  }
}

}  // namespace

const BusSettings& Settings() { return State().settings; }

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000ll + now.tv_nsec;
}

int JoinAsProducer() { return State().producersJoined.fetch_add(1); }
int JoinAsSubscriber() { return State().subscribersJoined.fetch_add(1); }
int JoinAsBystander() { return State().bystandersJoined.fetch_add(1); }

uint32_t ProducerId(int index) {
  return static_cast<uint32_t>(0x100 + index) << 16;
}
uint32_t SubscriberId(int index) {
  return static_cast<uint32_t>(0x200 + index) << 16;
}
uint32_t BystanderId(int index) {
  return static_cast<uint32_t>(0x800 + index) << 16;
}

// Undoes ProducerId: 0x01030000 gives 0x103 - 0x100 = 3. Subscriber ids start at 0x200, so their
// index is 256 or more, past the 64 producers allowed, and gives -1.
int ProducerIndex(uint32_t source) {
  const int index = static_cast<int>(source >> 16) - 0x100;
  if ((source & 0xFFFF) != 0 || index < 0 ||
      index >= State().settings.producers) {
    return -1;
  }
  return index;
}

uint64_t EventsOf(int) { return State().perProducer; }

bool WaitForStart(const std::atomic<bool>& closing) {
  Bench& b = State();
  while (b.startedAt.load(std::memory_order_acquire) == 0) {
    if (closing.load()) return false;
    Nap();
  }
  // Threads take CPUs in the order they get here, not by producer index: with cpus {0, 2, 3} the
  // first goes to 2, the second to 3 and the third to 2 again.
  if (!b.cpus.empty()) {
    const int k = b.producersPinned.fetch_add(1);
    PinTo(b.cpus[1 + k % (b.cpus.size() - 1)]);
  }
  return true;
}

bool BeforePost(int index, uint64_t k, const std::atomic<bool>& closing) {
  Bench& b = State();
  if (b.limit != 0) {
    DeliveredCount& seen = b.published[index];
    while (k - seen.value.load(std::memory_order_acquire) >= b.limit) {
      if (closing.load(std::memory_order_relaxed)) return false;
      CpuRelax();
    }
  }
  if (b.settings.rate > 0) {
    // Slots interleave the producers: at rate 1000 with 2 of them, k = 3 of producer 1 is slot 7,
    // due 7 ms after the start. The schedule is absolute, so a late producer posts without waiting
    // until it has caught up. WaitForStart must have returned true on this thread first, or
    // startedAt may still be 0.
    const int64_t due =
        b.startedAt.load(std::memory_order_relaxed) +
        static_cast<int64_t>((k * b.settings.producers + index) * 1e9 /
                             b.settings.rate);
    while (NowNs() < due) {
      if (closing.load(std::memory_order_relaxed)) return false;
    }
  }
  return true;
}

void OnWarmUp() {
  Bench& b = State();
  if (!b.cpus.empty()) PinTo(b.cpus[0]);
  b.counters.Start();  // n/a in the line when refused
  b.switchesAtStart = HwCounters::VoluntarySwitches();
  // Last, because this store lets the producers go: pinning and both baselines must be done before
  // the first timed event. The release pairs with the acquire in WaitForStart.
  b.startedAt.store(NowNs(), std::memory_order_release);
}

// `producer` indexes the tallies unchecked, so a -1 from ProducerIndex must not get here, and
// `postedAt` must be a reading of the clock NowNs uses.
void OnDelivered(int producer, int64_t postedAt) {
  Bench& b = State();
  if (b.reported) return;
  const int64_t now = NowNs();
  b.latencies.push_back(now - postedAt);
  const uint64_t count = ++b.delivered[producer];
  // The published count may lag the real one by up to 31. A nonzero limit is at least 64, so no
  // producer waits for deliveries that stay unpublished; a limit below 32 would stall it for good.
  if (count % kPublishEvery == 0) {
    b.published[producer].value.store(count, std::memory_order_release);
  }
  if (++b.deliveredTotal < b.total) return;
  b.reported = true;
  // Stopped before WriteResult, which keeps the sorting and file output out of the figures.
  b.counters.Stop();
  b.switches = HwCounters::VoluntarySwitches() - b.switchesAtStart;
  WriteResult(b, now);
}

}  // namespace vzbench

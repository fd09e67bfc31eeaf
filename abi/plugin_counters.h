// What the core counts of one plugin, for the statistics document.
#ifndef VZ_ABI_PLUGIN_COUNTERS_H_
#define VZ_ABI_PLUGIN_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace vz {

// One per accepted plugin, made by the plugin list when the plugin joins it
// and kept until the list is destroyed, so that a thread of an unloaded
// plugin that still posts finds its counters alive. Every counter is a
// relaxed atomic: written by the threads named beside it, read by the
// statistics document's builder on the I/O thread; no ordering rides on any
// of them. A counter with one writer is bumped with a load and a store
// (AddRelaxed), which costs no locked instruction; one with several writers
// with fetch_add. Each group of writers has its own cache line.
struct PluginCounters {
  explicit PluginCounters(uint32_t id) : pluginId(id) {}
  PluginCounters(const PluginCounters&) = delete;
  PluginCounters& operator=(const PluginCounters&) = delete;

  const uint32_t pluginId;
  // The next plugin of the same plugin number, for the list's lookup by
  // identifier. Stored once by the main thread before this is published.
  std::atomic<PluginCounters*> next{nullptr};

  // Any thread that calls the entry as this plugin (fetch_add).
  alignas(64) std::atomic<uint64_t> refusedBound{0};  // posts refused: bound
  std::atomic<uint64_t> refusedThrottling{0};  // gated posts refused: memory
  std::atomic<uint64_t> sends{0};              // blocks the channel took
  // Holds recorded now: the dispatch loop adds a kept block, the plugin's
  // release (any thread) takes it away.
  std::atomic<int64_t> blocksKept{0};

  // The dispatch loop (main thread) only, except that the builder exchanges
  // writeLongestNs for 0 when it reads it.
  // Queued posts, counted as the loop takes them from the queue.
  alignas(64) std::atomic<uint64_t> posted{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> configDeliveries{0};  // configuration IOCTLs
  std::atomic<uint64_t> writeNs{0};           // summed coarse-clock durations
  std::atomic<uint64_t> writeLongestNs{0};    // since the builder last read it
  // The dispatch loop and the packet thread (fetch_add; rare).
  std::atomic<uint64_t> stalls{0};

  // The channel's packet thread (the I/O thread when it has none) only.
  alignas(64) std::atomic<uint64_t> packetsForwarded{0};
};

// For a counter with a single writer: no locked instruction.
inline void AddRelaxed(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n,
                std::memory_order_relaxed);
}

inline void CountRelaxed(std::atomic<uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vz

#endif  // VZ_ABI_PLUGIN_COUNTERS_H_

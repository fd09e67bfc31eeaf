#include "core/statistics_report.h"

#include <cstddef>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "base/rate_limited_count.h"
#include "base/time_units.h"
#include "monitor/memory_rules.h"

namespace vz {

namespace {

uint64_t Relaxed(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

StatisticsFigures::Plugin PluginFigures(const PluginCounters& counters) {
  StatisticsFigures::Plugin figures;
  figures.id = counters.pluginId;
  figures.posted = Relaxed(counters.posted);
  figures.refusedBound = Relaxed(counters.refusedBound);
  figures.refusedThrottling = Relaxed(counters.refusedThrottling);
  figures.deliveries =
      Relaxed(counters.writes) + Relaxed(counters.configDeliveries);
  const int64_t kept = counters.blocksKept.load(std::memory_order_relaxed);
  figures.blocksKept = kept > 0 ? static_cast<uint64_t>(kept) : 0;
  figures.writes = Relaxed(counters.writes);
  figures.writeTimeUs = Relaxed(counters.writeNs) / 1000;
  figures.stalls = Relaxed(counters.stalls);
  figures.packetsForwarded = Relaxed(counters.packetsForwarded);
  figures.sends = Relaxed(counters.sends);
  return figures;
}

}  // namespace

StatisticsReport::StatisticsReport(Sources sources, uint64_t heapLimit)
    : sources_(sources), heapLimit_(heapLimit), startedAt_(SteadyNowNs()) {}

StatisticsFigures StatisticsReport::Gather() {
  ioThreadRole.AssertHeld();
  StatisticsFigures figures;
  figures.time = static_cast<int64_t>(std::time(nullptr));
  figures.version = sources_.settings.coreVersion();
  figures.uptimeMs =
      static_cast<uint64_t>(SteadyNowNs() - startedAt_) / 1'000'000;
  figures.intervalMs =
      static_cast<uint64_t>(sources_.settings.statisticsIntervalMs());

  const EventBus::QueueFigures queue = sources_.bus.TakeQueueFigures();
  figures.queue = {queue.events, queue.highest, queue.bytes, queue.dropped};
  figures.consoleLinesDropped = sources_.sink.linesDropped();
  std::size_t heapBytes = 0;
  if (!AllocatedHeapBytes(heapBytes)) heapBytes = 0;
  figures.memory = {heapBytes, heapLimit_, sources_.monitor.throttling()};
  const SupervisorChannel::Counts link = sources_.channel.counts();
  figures.supervisor = {link.packetsReceived, link.packetsSent,
                        link.bytesReceived, link.bytesSent, link.sendsRefused};
  for (SaveFailures::Failure& failure : sources_.saveFailures.Snapshot()) {
    figures.saves.push_back(
        {std::move(failure.file), failure.time, std::move(failure.reason)});
  }

  // Names under the list's shared lock, counters after it: the counters
  // outlive the list's records.
  struct Row {
    PluginCounters* counters;
    std::string name;
    std::string file;
  };
  std::vector<Row> rows;
  sources_.plugins.ForEach([&rows](const PLUGININFO& plugin) {
    if (plugin.counters != nullptr) {
      rows.push_back({plugin.counters, plugin.shortName, plugin.fileName});
    }
    return true;
  });
  for (Row& row : rows) {
    StatisticsFigures::Plugin plugin = PluginFigures(*row.counters);
    plugin.name = std::move(row.name);
    plugin.file = std::move(row.file);
    plugin.writeLongestUs =
        row.counters->writeLongestNs.exchange(0, std::memory_order_relaxed) /
        1000;
    figures.plugins.push_back(std::move(plugin));
  }
  return figures;
}

void StatisticsReport::Publish() {
  ioThreadRole.AssertHeld();
  // A document is not worth a stop of the I/O thread: without the memory
  // for it, this interval has none.
  try {
    sources_.settings.PublishStatistics(Gather());
  } catch (const std::bad_alloc&) {
    uint64_t missed = 0;
    if (noMemoryReports_.Count(missed)) {
      sources_.logger.Log(
          VZ_LEVEL_WARNING,
          "statistics document not posted: out of memory (%llu since "
          "the last line)",
          static_cast<unsigned long long>(missed));
    }
  }
}

}  // namespace vz

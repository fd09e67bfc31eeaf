// Gathers the statistics document's figures from the subsystems and has the
// settings publish it.
#ifndef VZ_CORE_STATISTICS_REPORT_H_
#define VZ_CORE_STATISTICS_REPORT_H_

#include <cstdint>

#include "abi/plugin_list.h"
#include "base/rate_limited_count.h"
#include "base/thread_annotations.h"
#include "base/thread_role.h"
#include "events/event_bus.h"
#include "ipc/supervisor_channel.h"
#include "log/logger.h"
#include "monitor/monitor.h"
#include "settings/settings.h"
#include "settings/statistics_document.h"
#include "xml/save_failures.h"

namespace vz {

// What it reads, it reads through each subsystem's own thread-safe calls;
// everything outlives it. Uptime counts from its construction.
class StatisticsReport {
 public:
  struct Sources {
    EventBus& bus;
    const PluginList& plugins;
    const SupervisorChannel& channel;
    const LogSink& sink;
    Logger& logger;
    const Monitor& monitor;
    const Settings& settings;
    const SaveFailures& saveFailures;
  };

  // `heapLimit`: the throttling's limit in bytes, as the monitor computes it.
  StatisticsReport(Sources sources, uint64_t heapLimit);

  // The figures as they are now. The highest queue depth and each plugin's
  // longest Write start again from here. I/O thread (the only reader of
  // those two).
  StatisticsFigures Gather() REQUIRES(ioThreadRole);
  // Gathers and publishes one document. I/O thread.
  void Publish() REQUIRES(ioThreadRole);

 private:
  const Sources sources_;
  const uint64_t heapLimit_;
  const int64_t startedAt_;  // steady-clock ns
  // Documents that found no memory: one line a minute at most.
  RateLimitedCount noMemoryReports_{60 * kNanosecondsPerSecond};
};

}  // namespace vz

#endif  // VZ_CORE_STATISTICS_REPORT_H_

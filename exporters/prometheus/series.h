// What the exporter serves at /metrics: the figures of the last statistics
// document as Prometheus series, and the exporter's own. Plain functions on
// values; the exporter calls them with its lock released.
#ifndef VZ_EXPORTERS_PROMETHEUS_SERIES_H_
#define VZ_EXPORTERS_PROMETHEUS_SERIES_H_

#include <prometheus/metric_family.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "statistics.h"

namespace vzprom {

// Raises every counter of `next` to at least its value in `previous`, and
// carries over the plugins `next` no longer lists, so that no counter the
// exporter served goes backwards while the core runs (a document of another
// poster, or one cut short, may say less).
void KeepCountersRising(const Statistics& previous, Statistics* next);

// Everything /metrics shows at one moment.
struct Snapshot {
  // The last document's figures; null before the first.
  std::shared_ptr<const Statistics> last;
  double ageSeconds = 0;          // since the last document came
  uint64_t documents = 0;         // accepted
  uint64_t documentsRefused = 0;  // not statistics documents, or bad ones
};

std::vector<prometheus::MetricFamily> Series(const Snapshot& snapshot);

}  // namespace vzprom

#endif  // VZ_EXPORTERS_PROMETHEUS_SERIES_H_

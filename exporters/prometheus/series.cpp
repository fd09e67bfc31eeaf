/*
 * Turns statistics figures into Prometheus metric families, and merges two successive documents so
 * that counters do not fall. Series starts a Builder, adds the exporter's own counters, then, once
 * a document exists, the core's figures and those of its plugins; the families come out in the
 * order they were begun. KeepCountersRising works apart from that, on the plain figures, before
 * they are made into series. No state is kept between calls: what must last from one document to
 * the next lies in the Statistics the caller passes.
 */
#include "series.h"

#include <algorithm>
#include <map>
#include <string>

namespace vzprom {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The larger value wins: 100 before and 90 now gives 100, while 150 now stays 150.
void Raise(uint64_t previous, uint64_t* next) {
  *next = std::max(previous, *next);
}

// Takes in the counters alone. writeLongestUs is left out on purpose: it is a gauge of one
// interval and has to be free to fall. A new counter in PluginFigures needs a line here, or its
// series can go backwards.
void RaisePlugin(const PluginFigures& p, PluginFigures* n) {
  Raise(p.posted, &n->posted);
  Raise(p.refusedBound, &n->refusedBound);
  Raise(p.refusedThrottling, &n->refusedThrottling);
  Raise(p.deliveries, &n->deliveries);
  Raise(p.blocksKept, &n->blocksKept);
  Raise(p.writes, &n->writes);
  Raise(p.writeTimeUs, &n->writeTimeUs);
  Raise(p.stalls, &n->stalls);
  Raise(p.packetsForwarded, &n->packetsForwarded);
  Raise(p.sends, &n->sends);
}

// Collects families in output order. Gauge and Counter make a family with one unlabelled sample; a
// family with labels is begun with Family and filled through Add.
class Builder {
 public:
  // The reference points into the vector, so it holds only until the next Family, Gauge or Counter
  // call, which may move the families. Fill one family completely before beginning another.
  MetricFamily& Family(const char* name, const char* help, MetricType type) {
    families_.push_back({name, help, type, {}});
    return families_.back();
  }
  void Gauge(const char* name, const char* help, double value) {
    Add(Family(name, help, MetricType::Gauge), {}, value);
  }
  void Counter(const char* name, const char* help, double value) {
    Add(Family(name, help, MetricType::Counter), {}, value);
  }
  // The value must go into the member that matches the family's type, because the serializer reads
  // that member alone. Any type but Counter is written as a gauge, so a histogram or summary would
  // need its own branch.
  static void Add(MetricFamily& family, std::vector<ClientMetric::Label> labels,
                  double value) {
    ClientMetric metric;
    metric.label = std::move(labels);
    if (family.type == MetricType::Counter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    family.metric.push_back(std::move(metric));
  }
  // Moves the families out, so this is the last call on a builder.
  std::vector<MetricFamily> Take() { return std::move(families_); }

 private:
  std::vector<MetricFamily> families_;
};

// The plugin label: its short name, and where two plugins share one (the
// same file name in plugins/ and protected-plugins/) the later ones with
// their identifier, so that no two series are the same.
std::vector<std::string> PluginLabels(const std::vector<PluginFigures>& all) {
  std::map<std::string, int> seen;
  std::vector<std::string> labels;
  for (const PluginFigures& p : all) {
    // The count is raised for the first plugin too, so a second "camera" with identifier
    // 0x00310000 finds 1 and becomes "camera@0x00310000", while the first stays "camera". The
    // order of the plugins thus decides which one keeps the short name.
    if (seen[p.name]++ == 0) {
      labels.push_back(p.name);
    } else {
      char id[16];
      // The cast prints a negative identifier as its 32 bits, -5 as fffffffb. Eight digits and the
      // terminator fit the buffer.
      snprintf(id, sizeof id, "%08x", static_cast<uint32_t>(p.id));
      labels.push_back(p.name + "@0x" + id);
    }
  }
  return labels;
}

// One per-plugin family whose only label is the plugin. The value is a plain function pointer, so
// the lambdas in the table must not capture anything.
struct PluginSeries {
  const char* name;
  const char* help;
  MetricType type;
  double (*value)(const PluginFigures&);
};

// Times arrive in microseconds and leave in seconds, the base unit of Prometheus: 1500000 becomes
// 1.5. The refused posts are not in this table because they carry a second label, the reason.
const PluginSeries kPluginSeries[] = {
    {"vuzozor_plugin_events_posted_total",
     "Events the plugin posted that the core took.", MetricType::Counter,
     [](const PluginFigures& p) { return double(p.posted); }},
    {"vuzozor_plugin_deliveries_total",
     "Events the dispatch loop delivered to the plugin's Write.",
     MetricType::Counter,
     [](const PluginFigures& p) { return double(p.deliveries); }},
    {"vuzozor_plugin_blocks_kept_total",
     "Event and document blocks the plugin kept past the call.",
     MetricType::Counter,
     [](const PluginFigures& p) { return double(p.blocksKept); }},
    {"vuzozor_plugin_writes_total", "Calls of the plugin's Write.",
     MetricType::Counter,
     [](const PluginFigures& p) { return double(p.writes); }},
    {"vuzozor_plugin_write_seconds_total",
     "Time spent in the plugin's Write, holding up the dispatch loop.",
     MetricType::Counter,
     [](const PluginFigures& p) { return double(p.writeTimeUs) / 1e6; }},
    {"vuzozor_plugin_write_longest_seconds",
     "The longest Write of the plugin in the last statistics interval.",
     MetricType::Gauge,
     [](const PluginFigures& p) { return double(p.writeLongestUs) / 1e6; }},
    {"vuzozor_plugin_stalls_total",
     "Calls of the plugin that ran past the core's stall limit.",
     MetricType::Counter,
     [](const PluginFigures& p) { return double(p.stalls); }},
    {"vuzozor_plugin_packets_forwarded_total",
     "Supervisor packets the core handed to the plugin.", MetricType::Counter,
     [](const PluginFigures& p) { return double(p.packetsForwarded); }},
    {"vuzozor_plugin_sends_total",
     "Blocks the plugin handed to the core for the supervisor.",
     MetricType::Counter,
     [](const PluginFigures& p) { return double(p.sends); }},
};

// Families are the outer loop and plugins the inner one, since the text format wants all samples
// of a family together. The labels are worked out once and used by index, so a plugin has the same
// label in each family.
void AddPlugins(const std::vector<PluginFigures>& plugins, Builder& b) {
  const std::vector<std::string> labels = PluginLabels(plugins);
  MetricFamily& info =
      b.Family("vuzozor_plugin_info",
               "A plugin the core runs: its file and module identifier.",
               MetricType::Gauge);
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    char id[16];
    snprintf(id, sizeof id, "0x%08x", static_cast<uint32_t>(plugins[i].id));
    // The value is a constant 1; the facts are in the labels. Queries can join on the plugin label
    // to get the file or identifier, which the other families need not repeat.
    Builder::Add(info,
                 {{"plugin", labels[i]}, {"file", plugins[i].file}, {"id", id}},
                 1);
  }
  MetricFamily& refused = b.Family(
      "vuzozor_plugin_posts_refused_total",
      "Posts of the plugin the core refused: the event queue at its bound, "
      "or memory throttled.",
      MetricType::Counter);
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    Builder::Add(refused, {{"plugin", labels[i]}, {"reason", "bound"}},
                 double(plugins[i].refusedBound));
    Builder::Add(refused, {{"plugin", labels[i]}, {"reason", "throttling"}},
                 double(plugins[i].refusedThrottling));
  }
  for (const PluginSeries& series : kPluginSeries) {
    MetricFamily& family = b.Family(series.name, series.help, series.type);
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      Builder::Add(family, {{"plugin", labels[i]}}, series.value(plugins[i]));
    }
  }
}

// Milliseconds become seconds, 61500 to 61.5. Counts become doubles, which are exact up to 2^53.
void AddDocument(const Statistics& s, Builder& b) {
  Builder::Add(b.Family("vuzozor_build_info",
                        "The core's version, from its statistics document.",
                        MetricType::Gauge),
               {{"version", s.version}}, 1);
  b.Gauge("vuzozor_uptime_seconds", "Time since the core started.",
          double(s.uptimeMs) / 1e3);
  b.Gauge("vuzozor_statistics_interval_seconds",
          "How often the core posts its statistics document.",
          double(s.intervalMs) / 1e3);
  b.Gauge("vuzozor_statistics_timestamp_seconds",
          "When the core wrote the last statistics document, in Unix time.",
          double(s.time));
  b.Gauge("vuzozor_queue_events", "Events in the core's event queue.",
          double(s.queueEvents));
  b.Gauge("vuzozor_queue_events_highest",
          "The most events in the queue during the last statistics interval.",
          double(s.queueEventsHighest));
  b.Gauge("vuzozor_queue_bytes", "Bytes of the events in the queue.",
          double(s.queueBytes));
  b.Counter("vuzozor_events_dropped_total",
            "Events the core dropped: the queue at its bound, or memory "
            "throttled.",
            double(s.eventsDropped));
  b.Counter("vuzozor_console_lines_dropped_total",
            "Log lines the console and syslog writer could not keep up with.",
            double(s.consoleLinesDropped));
  b.Gauge("vuzozor_heap_bytes", "Bytes of the core's heap in use.",
          double(s.heapBytes));
  b.Gauge("vuzozor_heap_limit_bytes",
          "The heap size at which the core throttles posts.",
          double(s.heapLimitBytes));
  b.Gauge("vuzozor_throttling",
          "1 while the core refuses posts because its heap is over the limit.",
          s.throttling ? 1 : 0);
  b.Counter("vuzozor_supervisor_packets_received_total",
            "Packets received from the supervisor.", double(s.packetsReceived));
  b.Counter("vuzozor_supervisor_packets_sent_total",
            "Packets sent to the supervisor.", double(s.packetsSent));
  b.Counter("vuzozor_supervisor_received_bytes_total",
            "Bytes received from the supervisor.", double(s.bytesReceived));
  b.Counter("vuzozor_supervisor_sent_bytes_total",
            "Bytes sent to the supervisor.", double(s.bytesSent));
  b.Counter("vuzozor_supervisor_sends_refused_total",
            "Sends to the supervisor the core could not write.",
            double(s.sendsRefused));
  MetricFamily& saves =
      b.Family("vuzozor_save_failure_timestamp_seconds",
               "When a settings file last failed to save, in Unix time.",
               MetricType::Gauge);
  // One sample for each file in the list; without failures the family has no samples.
  for (const SaveFailure& save : s.saveFailures) {
    Builder::Add(saves, {{"file", save.file}}, double(save.time));
  }
  AddPlugins(s.plugins, b);
}

}  // namespace

// Raises the counters in place and leaves gauges such as heapBytes as the new document gives them.
// To hold over many documents, the raised result must be passed as `previous` the next time.
void KeepCountersRising(const Statistics& previous, Statistics* next) {
  Raise(previous.eventsDropped, &next->eventsDropped);
  Raise(previous.consoleLinesDropped, &next->consoleLinesDropped);
  Raise(previous.packetsReceived, &next->packetsReceived);
  Raise(previous.packetsSent, &next->packetsSent);
  Raise(previous.bytesReceived, &next->bytesReceived);
  Raise(previous.bytesSent, &next->bytesSent);
  Raise(previous.sendsRefused, &next->sendsRefused);
  std::map<int32_t, const PluginFigures*> before;
  // The map points into previous.plugins, so `previous` and `next` must be different objects. Of
  // two entries with the same identifier, emplace keeps the first.
  for (const PluginFigures& p : previous.plugins) before.emplace(p.id, &p);
  for (PluginFigures& n : next->plugins) {
    auto found = before.find(n.id);
    if (found == before.end()) continue;
    RaisePlugin(*found->second, &n);
    // What remains in the map after this loop is the plugins that `next` does not name; the loop
    // below relies on that.
    before.erase(found);
  }
  // Plugins no longer named keep their series, within the bound of one
  // document: a poster naming new identifiers each time does not make them
  // pile up.
  for (const PluginFigures& p : previous.plugins) {
    // Tested before each append, so the plugins of the new document take precedence and old ones
    // fill only the room left. When `next` is already full, none is carried over.
    if (next->plugins.size() >= kMaxPlugins) break;
    if (before.count(p.id) == 0) continue;
    PluginFigures gone = p;
    gone.writeLongestUs = 0;  // a gauge of the interval: nothing ran
    next->plugins.push_back(std::move(gone));
  }
}

std::vector<MetricFamily> Series(const Snapshot& snapshot) {
  Builder b;
  b.Counter("vuzozor_exporter_documents_total",
            "Statistics documents the exporter took.",
            double(snapshot.documents));
  b.Counter("vuzozor_exporter_documents_refused_total",
            "Events of the statistics class the exporter could not read.",
            double(snapshot.documentsRefused));
  // Before the first document there are no figures, and leaving the series out is better than
  // showing zeros that look like measurements.
  if (snapshot.last) {
    b.Gauge("vuzozor_statistics_age_seconds",
            "Time since the last statistics document came through the "
            "dispatch loop.",
            snapshot.ageSeconds);
    AddDocument(*snapshot.last, b);
  }
  return b.Take();
}

}  // namespace vzprom

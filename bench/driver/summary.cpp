// Merges result lines of the core and of the reference programs (any number
// of rounds, in any order) into tables: the median of each figure per row,
// the ratios of those medians, and whether each target is met.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/driver/cases.h"
#include "bench/driver/scale_summary.h"

namespace vzbench {
namespace {

using Fields = std::map<std::string, std::string>;
using Values = std::map<std::string, std::vector<double>>;

// kind -> row key -> implementation -> figure -> samples
using Table =
    std::map<std::string, std::map<std::string, std::map<std::string, Values>>>;

// Builds the text that lines must share to count as rounds of one case. A bus line with P=1 S=4
// payload=64 rate=0 window=1024 gets "1 4 64 0 1024". BusRows, KeyOf and PrintChannel scan or
// rebuild these keys, so the order of the fields and the single spaces must change in all of them
// together.
std::string RowKey(const std::string& kind, const Fields& f) {
  // An absent field still takes its place in the key, as "-". BusRows later drops a bus key with
  // such a gap, because "-" does not scan as a number.
  auto get = [&f](const char* name) {
    auto it = f.find(name);
    return it == f.end() ? std::string("-") : it->second;
  };
  if (kind == "bus") {
    return get("P") + " " + get("S") + " " + get("payload") + " " +
           get("rate") + " " + get("window");
  }
  if (kind == "ipc") return get("size") + " " + get("sndbuf");
  if (kind == "startup") return get("plugins");
  if (kind == "bystanders") return get("plugins");
  // Other kinds get one fixed key whatever their fields, so all lines of such a kind fall into a
  // single row.
  return "";
}

// Names the column a line belongs to. In ipc lines `dir` goes before `mode`: dir=in gives
// "core-in", while mode=raw without a dir gives "raw". In other kinds a line without `impl`
// becomes "ref", the name under which the start-up tables look up the reference figures.
std::string Impl(const std::string& kind, const Fields& f) {
  if (kind == "ipc") {
    if (f.count("dir")) return "core-" + f.at("dir");
    return f.count("mode") ? f.at("mode") : "?";
  }
  return f.count("impl") ? f.at("impl") : "ref";
}

// Appends one file's samples to `table`, which the caller passes again for each file, so rounds
// spread over several files end up in the same vectors. A file that cannot be opened yields no
// lines and leaves the table as it was.
void Parse(const std::string& path, Table& table) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.find('=') == std::string::npos)
      continue;
    std::istringstream words(line);
    std::string kind, word;
    words >> kind;
    Fields fields;
    while (words >> word) {
      // The split is at the first "=", so a value may contain another one. A name repeated on a
      // line keeps its last value.
      const size_t eq = word.find('=');
      if (eq != std::string::npos)
        fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    // The core's ipc lines carry no socket buffer size: they run on defaults.
    if (kind == "ipc" && !fields.count("sndbuf")) fields["sndbuf"] = "0";
    // RowKey has to run after the sndbuf default above: without it the core's ipc keys would end
    // in "-" and not meet the reference rows ending in "0". The entry is created even when no
    // field turns out to be numeric, so a row can exist without figures.
    Values& values = table[kind][RowKey(kind, fields)][Impl(kind, fields)];
    for (const auto& [name, text] : fields) {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      // Only text that strtod consumes to its end is a sample: "12.5" counts, while "core", "n/a"
      // and "12ms" are left out. The fields that form the key are stored as figures too when they
      // are numbers.
      if (end != text.c_str() && *end == '\0') values[name].push_back(value);
    }
  }
}

// Takes a copy, so that sorting leaves the stored samples in their order. An even count averages
// the two middle values: {4, 1, 3, 2} gives 2.5. With no samples the result is -1, the same mark
// for "missing" that Report::Get uses.
double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Pairs read-only lookups in the parsed table with a growing record of targets. The Print
// functions fetch medians through Get, pass each verdict to Check, and PrintTargets sums up
// whatever has been recorded by then.
class Report {
 public:
  explicit Report(const Table& table) : table_(table) {}

  // The -1 for a missing figure travels on through the tables: Fmt and Ratio turn it into "-", and
  // callers test the sign before they let Check judge a target. This works only for figures that
  // cannot be negative themselves.
  double Get(const std::string& kind, const std::string& row,
             const std::string& impl, const std::string& figure) const {
    const std::vector<double>* samples = Samples(kind, row, impl, figure);
    return samples == nullptr ? -1 : Median(*samples);
  }
  // The median of the fastest quarter of the samples (at least one).
  double FastestQuarter(const std::string& kind, const std::string& row,
                        const std::string& impl,
                        const std::string& figure) const {
    const std::vector<double>* samples = Samples(kind, row, impl, figure);
    if (samples == nullptr || samples->empty()) return -1;
    std::vector<double> v = *samples;
    // Descending, because the figures are rates and the greatest is the fastest; a figure where
    // less is better would need the opposite order.
    std::sort(v.begin(), v.end(), std::greater<double>());
    // Rounds the quarter up: 10 samples keep 3, 5 keep 2, and a single sample keeps itself, so
    // Median gets at least one value.
    v.resize((v.size() + 3) / 4);
    return Median(v);
  }
  // Counts the samples of the figure whose name sorts first, standing for all of them. That equals
  // the number of lines as long as each line of the row carries that figure as a number.
  size_t Rounds(const std::string& kind, const std::string& row,
                const std::string& impl) const {
    const Values* values = Figures(kind, row, impl);
    return values == nullptr || values->empty()
               ? 0
               : values->begin()->second.size();
  }
  // The figures of one implementation on one row, or null.
  const Values* Figures(const std::string& kind, const std::string& row,
                        const std::string& impl) const {
    // Each level uses find, as operator[] would insert empty entries and is not available on a
    // const map. The pointer returned leads into the table itself and is not the caller's to free.
    auto k = table_.find(kind);
    if (k == table_.end()) return nullptr;
    auto r = k->second.find(row);
    if (r == k->second.end()) return nullptr;
    auto i = r->second.find(impl);
    return i == r->second.end() ? nullptr : &i->second;
  }
  const std::vector<double>* Samples(const std::string& kind,
                                     const std::string& row,
                                     const std::string& impl,
                                     const std::string& figure) const {
    const Values* values = Figures(kind, row, impl);
    if (values == nullptr) return nullptr;
    auto f = values->find(figure);
    return f == values->end() ? nullptr : &f->second;
  }
  // The keys come in text order, in which "128" precedes "16"; callers that want numeric order
  // parse the keys and sort them again.
  std::vector<std::string> Rows(const std::string& kind) const {
    std::vector<std::string> rows;
    auto k = table_.find(kind);
    if (k != table_.end()) {
      for (const auto& [row, impls] : k->second) rows.push_back(row);
    }
    return rows;
  }

  // Records a target; "-" when a figure is missing.
  const char* Check(bool known, bool met, const std::string& what) {
    // A target with a missing figure enters neither list, so the totals at the end cover only what
    // could be compared.
    if (!known) return "-";
    (met ? met_ : missed_).push_back(what);
    return met ? "yes" : "NO";
  }
  // Takes over verdicts reached outside this class, so that they count in the same totals; it has
  // to be called before PrintTargets.
  void Add(const TargetList& targets) {
    met_.insert(met_.end(), targets.met.begin(), targets.met.end());
    missed_.insert(missed_.end(), targets.missed.begin(), targets.missed.end());
  }
  // Whether any line came from the reference programs.
  bool HasReference() const {
    for (const auto& [kind, rows] : table_) {
      for (const auto& [row, impls] : rows) {
        for (const auto& [impl, values] : impls) {
          // Everything except the core's three names counts as reference, including lines that
          // Impl labelled "ref" for want of an `impl` field.
          if (impl != "core" && impl != "core-in" && impl != "core-out")
            return true;
        }
      }
    }
    return false;
  }
  void PrintTargets() const {
    std::printf("\ntargets: %zu met, %zu missed\n", met_.size(),
                missed_.size());
    for (const std::string& what : missed_)
      std::printf("  missed: %s\n", what.c_str());
  }

 private:
  // Held by reference and not copied: the table must outlive the Report, as it does in RunSummary.
  const Table& table_;
  std::vector<std::string> met_, missed_;
};

// A negative value means a missing figure. Callers may scale before they format, since -1 / 1e3 is
// still negative and still prints as "-". `format` must hold exactly one conversion for a double.
std::string Fmt(double value, const char* format) {
  if (value < 0) return "-";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Refuses a missing numerator and a missing or zero denominator, so there is no division by zero:
// Ratio(90, 100) is "0.90", Ratio(90, 0) is "-".
std::string Ratio(double a, double b) {
  return a < 0 || b <= 0 ? "-" : Fmt(a / b, "%.2f");
}

// A bus key in numbers, for filtering and sorting. A rate of 0 marks an unpaced run, and a window
// other than 0 a closed loop; these two fields decide which of the bus tables shows the row.
struct BusRow {
  int P, S;
  long payload;
  double rate;
  long window;
};

std::vector<BusRow> BusRows(const Report& report) {
  std::vector<BusRow> rows;
  for (const std::string& key : report.Rows("bus")) {
    BusRow row{};
    // All five numbers must scan, so a key with "-" in any place is left out of the bus tables.
    if (std::sscanf(key.c_str(), "%d %d %ld %lf %ld", &row.P, &row.S,
                    &row.payload, &row.rate, &row.window) == 5) {
      rows.push_back(row);
    }
  }
  // Needed because the keys arrive in text order, where P=16 would come before P=2.
  std::sort(rows.begin(), rows.end(), [](const BusRow& a, const BusRow& b) {
    return std::tie(a.P, a.S, a.payload) < std::tie(b.P, b.S, b.payload);
  });
  return rows;
}

// Must reproduce RowKey's text exactly, or the lookups find nothing and the row shows only "-".
// The rate passes through a double and comes back with no decimals, so result lines have to give
// it as a plain whole number, such as 10000.
std::string KeyOf(const BusRow& r) {
  char key[128];
  std::snprintf(key, sizeof key, "%d %d %ld %.0f %ld", r.P, r.S, r.payload,
                r.rate, r.window);
  return key;
}

// Called once per mode, over the unpaced rows only. Each row is judged twice, against the baseline
// with a tenth of slack and against zmq with none, and both verdicts go into `report`.
void PrintThroughput(Report& report, bool closedLoop) {
  const std::vector<BusRow> rows = BusRows(report);
  // Without a matching row the whole table is dropped, heading included.
  if (std::none_of(rows.begin(), rows.end(), [&](const BusRow& r) {
        return r.rate == 0 && (r.window != 0) == closedLoop;
      }))
    return;
  std::printf(closedLoop ? "\nevent bus, closed loop (window 1024): thousand "
                           "events/s, medians\n"
                         : "\nevent bus, open loop (overload): thousand "
                           "events/s; p50 latency in ms\n");
  std::printf("%2s %3s %8s %6s %9s %9s %9s %9s %9s %6s %6s%s\n", "P", "S",
              "payload", "rounds", "core", "baseline", "zmq", "core MB/s",
              "core/base", "met", "c/zmq",
              closedLoop ? "  met" : "  met  core p50  base p50   zmq p50");
  for (const BusRow& r : BusRows(report)) {
    if (r.rate != 0 || (r.window != 0) != closedLoop) continue;
    const std::string key = KeyOf(r);
    const double core = report.Get("bus", key, "core", "ev_s");
    const double base = report.Get("bus", key, "baseline", "ev_s");
    const double zmq = report.Get("bus", key, "zmq", "ev_s");
    const std::string what = "bus P=" + std::to_string(r.P) +
                             " S=" + std::to_string(r.S) +
                             " payload=" + std::to_string(r.payload) +
                             (closedLoop ? "" : " open loop");
    // The first argument guards the comparison: with the baseline missing, core >= 0.9 * -1 would
    // hold and count as met. With core at 950000 and baseline at 1000000, 950000 >= 900000 gives
    // "yes" beside a ratio of "0.95".
    const char* metBase =
        report.Check(core >= 0 && base > 0, core >= 0.9 * base,
                     what + ": core >= 0.9x baseline");
    const char* metZmq =
        report.Check(core >= 0 && zmq > 0, core >= zmq, what + ": core >= zmq");
    std::printf("%2d %3d %8ld %6zu %9s %9s %9s %9s %9s %6s %6s %5s", r.P, r.S,
                r.payload, report.Rounds("bus", key, "core"),
                Fmt(core / 1e3, "%.1f").c_str(),
                Fmt(base / 1e3, "%.1f").c_str(), Fmt(zmq / 1e3, "%.1f").c_str(),
                Fmt(report.Get("bus", key, "core", "MB_s"), "%.1f").c_str(),
                Ratio(core, base).c_str(), metBase, Ratio(core, zmq).c_str(),
                metZmq);
    if (!closedLoop) {
      // These three columns belong to the longer heading chosen above for the open loop.
      // Microseconds divided by 1e3 give milliseconds.
      std::printf(
          " %9s %9s %9s",
          Fmt(report.Get("bus", key, "core", "p50_us") / 1e3, "%.2f").c_str(),
          Fmt(report.Get("bus", key, "baseline", "p50_us") / 1e3, "%.2f")
              .c_str(),
          Fmt(report.Get("bus", key, "zmq", "p50_us") / 1e3, "%.2f").c_str());
    }
    std::printf("\n");
  }
}

// Shows the paced rows, those with a rate other than 0, which PrintThroughput passes over; no bus
// row appears in both.
void PrintLatency(Report& report) {
  const std::vector<BusRow> rows = BusRows(report);
  if (std::none_of(rows.begin(), rows.end(),
                   [](const BusRow& r) { return r.rate != 0; }))
    return;
  std::printf(
      "\nevent bus, paced: post -> last Write latency in microseconds, "
      "medians\n");
  std::printf("%2s %3s %8s %7s %9s %9s %9s %9s %9s %9s %9s %9s %5s\n", "P", "S",
              "payload", "rate", "core p50", "core p99", "core max", "base p50",
              "base p99", "base max", "zmq p50", "core/base", "met");
  for (const BusRow& r : BusRows(report)) {
    if (r.rate == 0) continue;
    const std::string key = KeyOf(r);
    auto get = [&](const char* impl, const char* figure) {
      return report.Get("bus", key, impl, figure);
    };
    const double core = get("core", "p50_us"), base = get("baseline", "p50_us");
    const std::string what =
        "latency P=" + std::to_string(r.P) + " S=" + std::to_string(r.S) +
        " payload=" + std::to_string(r.payload) + ": p50 <= 1.1x baseline";
    // Less is better here, so the limit lies above the baseline: 10.5 against 10 passes, as 10.5
    // <= 11. A missing core figure, -1, would pass as well if `known` did not rule it out.
    const char* met =
        report.Check(core >= 0 && base > 0, core <= 1.1 * base, what);
    std::printf("%2d %3d %8ld %7.0f %9s %9s %9s %9s %9s %9s %9s %9s %5s\n", r.P,
                r.S, r.payload, r.rate, Fmt(core, "%.1f").c_str(),
                Fmt(get("core", "p99_us"), "%.1f").c_str(),
                Fmt(get("core", "max_us"), "%.1f").c_str(),
                Fmt(base, "%.1f").c_str(),
                Fmt(get("baseline", "p99_us"), "%.1f").c_str(),
                Fmt(get("baseline", "max_us"), "%.1f").c_str(),
                Fmt(get("zmq", "p50_us"), "%.1f").c_str(),
                Ratio(core, base).c_str(), met);
  }
}

void PrintChannel(Report& report) {
  std::vector<long> sizes;
  for (const std::string& key : report.Rows("ipc")) {
    long size = 0, sndbuf = 0;
    // Only rows with sndbuf 0 are compared, the value Parse gives the core's lines; reference runs
    // with another buffer size stay out of this table.
    if (std::sscanf(key.c_str(), "%ld %ld", &size, &sndbuf) == 2 &&
        sndbuf == 0) {
      sizes.push_back(size);
    }
  }
  std::sort(sizes.begin(), sizes.end());
  if (sizes.empty()) return;
  std::printf(
      "\nsupervisor channel: thousand packets/s, medians (raw = blocking "
      "send/recv)\n");
  std::printf("%6s %9s %9s %9s %7s %5s %9s %9s %9s %8s %5s\n", "size",
              "core in", "raw", "asio-recv", "in/raw", "met", "core out",
              "out MB/s", "asio-send", "out/raw", "met");
  for (long size : sizes) {
    // Rebuilds RowKey's ipc key: size 64 gives "64 0".
    const std::string key = std::to_string(size) + " 0";
    auto get = [&](const char* impl) {
      return report.Get("ipc", key, impl, "pkt_s");
    };
    const double in = get("core-in"), out = get("core-out"), raw = get("raw");
    // Forwarding into the core has a target only up to 1024 bytes. Larger sizes print "n/a" and
    // record nothing, whereas the sending direction below is judged at every size.
    const bool small = size <= 1024;
    const std::string what = "ipc size=" + std::to_string(size);
    const char* metIn = small
                            ? report.Check(in >= 0 && raw > 0, in >= 0.7 * raw,
                                           what + ": forwarding >= 0.7x raw")
                            : "n/a";
    const char* metOut = report.Check(out >= 0 && raw > 0, out >= 0.9 * raw,
                                      what + ": plugin sends >= 0.9x raw");
    std::printf("%6ld %9s %9s %9s %7s %5s %9s %9s %9s %8s %5s\n", size,
                Fmt(in / 1e3, "%.1f").c_str(), Fmt(raw / 1e3, "%.1f").c_str(),
                Fmt(get("asio-recv") / 1e3, "%.1f").c_str(),
                Ratio(in, raw).c_str(), metIn, Fmt(out / 1e3, "%.1f").c_str(),
                Fmt(report.Get("ipc", key, "core-out", "MB_s"), "%.1f").c_str(),
                Fmt(get("asio-send") / 1e3, "%.1f").c_str(),
                Ratio(out, raw).c_str(), metOut);
  }
}

// The bus case beside plugins that ask for no events: the cost per event
// against the same case without them. Its two threads left to the
// scheduler, one fast consumer's closed loop runs in one of two modes from
// one start to the next (about 3 and 10 to 16 million events/s), so the
// median of all starts falls anywhere between them; run.sh puts the
// dispatching thread and the producer on a CPU each, where the loop keeps
// the slower mode, and the counts are compared by their medians. The
// fastest quarter is shown beside, the faster mode when a run was unpinned.
void PrintBystanders(Report& report) {
  std::vector<long> counts;
  for (const std::string& key : report.Rows("bystanders"))
    counts.push_back(std::atol(key.c_str()));
  if (counts.empty()) return;
  std::sort(counts.begin(), counts.end());
  std::printf(
      "\nevent bus beside plugins that do not subscribe (P=1 S=1 payload 0): "
      "thousand events/s, median of all starts and of the fastest quarter; "
      "ns per event and ratio of the medians\n");
  std::printf("%8s %6s %9s %9s %9s %9s %5s\n", "plugins", "starts", "median",
              "fastest", "ns/event", "x none", "met");
  // The row with 0 bystanders is the yardstick for all others. If it is absent, the ratios and
  // verdicts are missing but the rates still print.
  const double none = report.Get("bystanders", "0", "core", "ev_s");
  for (long count : counts) {
    const std::string key = std::to_string(count);
    const double median = report.Get("bystanders", key, "core", "ev_s");
    const double fastest =
        report.FastestQuarter("bystanders", key, "core", "ev_s");
    // The cost per event is the inverse of the rate, hence none over median. With 10 million
    // events/s alone and 8 million beside plugins, 100 ns become 125 ns and the ratio is 1.25,
    // above the limit of 1.1.
    const double ratio = median > 0 && none > 0 ? none / median : -1;
    // Smaller counts are shown for comparison only and add nothing to the totals.
    const char* met = count < 1000
                          ? "n/a"
                          : report.Check(ratio > 0, ratio <= 1.1,
                                         "bystanders=" + key +
                                             ": cost per event <= 1.1x none");
    std::printf("%8ld %6zu %9s %9s %9s %9s %5s\n", count,
                report.Rounds("bystanders", key, "core"),
                Fmt(median / 1e3, "%.1f").c_str(),
                Fmt(fastest / 1e3, "%.1f").c_str(),
                Fmt(median > 0 ? 1e9 / median : -1, "%.1f").c_str(),
                Fmt(ratio, "%.2f").c_str(), met);
  }
}

// Reads the row for 64 plugins alone. plugins_ms comes from the result lines already worked out;
// the scaling named in the heading is not done here.
void PrintStart(Report& report) {
  auto core = [&](const char* figure) {
    return report.Get("startup", "64", "core", figure);
  };
  const double plugins = core("plugins_ms");
  const double proc = report.Get("startup", "64", "ref", "proc_ms");
  const double procNone = report.Get("startup", "64", "ref", "proc_none_ms");
  // Takes the cost of an empty process off the reference: 90 ms less 10 ms leaves 80 ms. Both
  // parts must be present, or the -1 of a missing one would pass for a time.
  const double load64 = proc < 0 || procNone < 0 ? -1 : proc - procNone;
  // Either side alone is enough to print the table; the other side's cells then show "-".
  if (core("started_ms") < 0 && proc < 0) return;
  std::printf(
      "\nstart-up, no pipe: ms, medians; loading = (64 plugins - 1 plugin) * "
      "64/63; "
      "load64 = its process - an empty one\n");
  std::printf("%9s %10s %9s %7s %10s %10s %10s %10s %10s %9s %5s\n", "core 64",
              "core 1", "loading", "exit", "console 64", "console 1", "loading",
              "load64", "empty", "load/ref", "met");
  // load64 > 0 also rules out a difference that noise made zero or negative. With load64 at 80,
  // the limit is 96 ms.
  const char* met =
      report.Check(plugins >= 0 && load64 > 0, plugins <= 1.2 * load64,
                   "start-up: loading 64 plugins <= 1.2x load64");
  std::printf("%9s %10s %9s %7s %10s %10s %10s %10s %10s %9s %5s\n",
              Fmt(core("started_ms"), "%.2f").c_str(),
              Fmt(core("started_one_ms"), "%.2f").c_str(),
              Fmt(plugins, "%.2f").c_str(),
              Fmt(core("exit_ms"), "%.2f").c_str(),
              Fmt(core("console_started_ms"), "%.2f").c_str(),
              Fmt(core("console_started_one_ms"), "%.2f").c_str(),
              Fmt(core("console_plugins_ms"), "%.2f").c_str(),
              Fmt(proc, "%.2f").c_str(), Fmt(procNone, "%.2f").c_str(),
              Ratio(plugins, load64).c_str(), met);
}

// The core's loading of N plugins (the start with N less the start with
// one, scaled) against the bare loader's process loading the same folder
// (its process less an empty one), at the counts run side by side.
void PrintStartAgainstLoader(Report& report) {
  std::vector<long> counts;
  for (const std::string& key : report.Rows("startup")) {
    const long count = std::atol(key.c_str());
    // Keeps the 64-plugin row in PrintStart's table and drops counts for which the reference has
    // no process time, since there would be nothing to compare.
    if (count >= 100 && report.Get("startup", key, "ref", "proc_ms") >= 0)
      counts.push_back(count);
  }
  if (counts.empty()) return;
  std::sort(counts.begin(), counts.end());
  std::printf(
      "\nstart-up against the bare loader on the same plugin folder: ms, "
      "medians; core loading = (N plugins - 1) * N/(N-1), quiet and console; "
      "loader = its process - an empty one\n");
  std::printf("%8s %6s %9s %9s %9s %9s %9s %7s %5s\n", "plugins", "runs",
              "core", "loading", "console", "loader", "in-proc", "x bare",
              "met");
  for (long count : counts) {
    const std::string key = std::to_string(count);
    const double loading = report.Get("startup", key, "core", "plugins_ms");
    const double proc = report.Get("startup", key, "ref", "proc_ms");
    const double none = report.Get("startup", key, "ref", "proc_none_ms");
    // The same subtraction as in PrintStart, with a tighter limit below: 210 ms less 10 ms leaves
    // 200, so the core may take up to 220 ms.
    const double bare = proc < 0 || none < 0 ? -1 : proc - none;
    const char* met = report.Check(
        loading >= 0 && bare > 0, loading <= 1.1 * bare,
        "start-up " + key + " plugins: loading <= 1.1x the bare loader");
    std::printf(
        "%8ld %6zu %9s %9s %9s %9s %9s %7s %5s\n", count,
        report.Rounds("startup", key, "core"),
        Fmt(report.Get("startup", key, "core", "started_ms"), "%.2f").c_str(),
        Fmt(loading, "%.2f").c_str(),
        Fmt(report.Get("startup", key, "core", "console_plugins_ms"), "%.2f")
            .c_str(),
        Fmt(bare, "%.2f").c_str(),
        Fmt(report.Get("startup", key, "ref", "inproc_ms"), "%.2f").c_str(),
        Ratio(loading, bare).c_str(), met);
  }
}

void PrintIdle(Report& report) {
  const double cpu = report.Get("idle", "", "core", "cpu_pct");
  // Without the CPU figure the table is skipped, even if the memory figure is there; the check
  // below therefore always has a known value.
  if (cpu < 0) return;
  std::printf("\nidle core, no plugins: CPU and resident memory\n");
  std::printf("%8s %14s %10s %10s %5s\n", "sampled", "cpu ms/minute", "cpu %",
              "rss KiB", "met");
  const char* idleMet =
      report.Check(cpu >= 0, cpu < 0.1, "idle: CPU < 0.1% of one core");
  std::printf(
      "%7ss %14s %10s %10s %5s\n",
      Fmt(report.Get("idle", "", "core", "sec"), "%.0f").c_str(),
      Fmt(report.Get("idle", "", "core", "cpu_ms_per_min"), "%.2f").c_str(),
      Fmt(cpu, "%.4f").c_str(),
      Fmt(report.Get("idle", "", "core", "rss_kb"), "%.0f").c_str(), idleMet);
}

}  // namespace

int RunSummary(const Options& options) {
  Table table;
  const std::vector<std::string>& words = options.words();
  // The first two words are not result files. All files are read before the first table prints, so
  // that each median covers every round.
  for (size_t i = 2; i < words.size(); ++i) Parse(words[i], table);
  Report report(table);
  if (!report.HasReference()) {
    std::printf(
        "no reference lines in these results: the core's figures only, no "
        "ratios against the reference\n");
  }
  PrintThroughput(report, true);
  PrintThroughput(report, false);
  PrintLatency(report);
  PrintChannel(report);
  PrintBystanders(report);
  PrintStart(report);
  PrintStartAgainstLoader(report);
  PrintIdle(report);
  // PrintScaling gets the same list of files and hands back its own verdicts. The min keeps the
  // start of the range within `words` when there are fewer than two.
  report.Add(PrintScaling(
      {words.begin() + std::min<size_t>(2, words.size()), words.end()}));
  // Has to come last, as the lists fill while the tables print.
  report.PrintTargets();
  // The status is 0 even with missed targets; they show in the printed text only.
  return 0;
}

}  // namespace vzbench

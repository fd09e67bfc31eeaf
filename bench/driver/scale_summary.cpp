/*
 * Turns benchmark result files into tables of medians and a list of targets met or missed.
 * PrintScaling parses the files once per kind of line into rows, where each figure holds one value
 * per matching line, and hands the rows to that kind's print function. Median marks a missing
 * figure with -1, which Fmt shows as a dash, so incomplete files still give a table. The
 * subscriber and start-up tables also add to the targets, which go back to the caller.
 */
#include "bench/driver/scale_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace vzbench {
namespace {

using Figures = std::map<std::string, std::vector<double>>;
// The rows of one kind of line, by the values of its key fields.
using Rows = std::map<std::vector<double>, Figures>;

// A line belongs to a kind when its first word is `name` and its `impl` field matches. Lines that
// agree in all `key` fields are rounds of the same measurement.
struct Kind {
  const char* name;
  std::vector<std::string> key;
  const char* impl = "core";
};

const Kind kSubscribers{"subscribers", {"S", "rate", "window", "payload"}};
const Kind kStartup{"startup", {"plugins"}};
const Kind kHeld{"held", {"blocks", "payload"}};
// RunIpcCase prints "forward plugins=n" as its kind, so the plugin count arrives here as an
// ordinary field.
const Kind kForward{"forward", {"plugins", "size"}};
const Kind kCalls{"calls", {"S"}, "bare"};

// Lines of `kind` from its implementation, grouped by their key fields.
Rows Parse(const std::vector<std::string>& paths, const Kind& kind) {
  Rows rows;
  for (const std::string& path : paths) {
    // A file that cannot be opened gives no lines and is passed over silently.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string first, word;
      if (!(words >> first) || first != kind.name) continue;
      std::map<std::string, std::string> fields;
      while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
          fields[word.substr(0, eq)] = word.substr(eq + 1);
      }
      if (fields["impl"] != kind.impl) continue;
      std::vector<double> key;
      // A key field the line lacks is read as 0. The empty entry this lookup adds to `fields` is
      // not taken for a figure below.
      for (const std::string& name : kind.key)
        key.push_back(std::atof(fields[name].c_str()));
      Figures& figures = rows[key];
      for (const auto& [name, text] : fields) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // Keeps a value only if the whole text is a number: "sec=1.5" becomes a figure, "dir=in"
        // does not, nor does an empty value.
        if (end != text.c_str() && *end == '\0') figures[name].push_back(value);
      }
    }
  }
  return rows;
}

double Median(const Figures& figures, const std::string& name) {
  auto it = figures.find(name);
  if (it == figures.end() || it->second.empty()) return -1;
  // Sorts a copy, as the rows are shared and const. An even count takes the mean of the middle
  // two: 1, 2, 3, 10 gives 2.5.
  std::vector<double> v = it->second;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

size_t Rounds(const Figures& figures) {
  // Counts the values of the figure whose name sorts first, so it equals the number of lines as
  // long as each of them carries that figure.
  return figures.empty() ? 0 : figures.begin()->second.size();
}

// `format` must take exactly one double. A missing -1 stays negative when a caller divides it by
// 1e3, so it still prints as a dash. `signedValue` is for figures that can truly fall below zero,
// such as differences between two runs.
std::string Fmt(double value, const char* format, bool signedValue = false) {
  if (value < 0 && !signedValue) return "-";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void Check(TargetList& targets, bool met, const std::string& what) {
  (met ? targets.met : targets.missed).push_back(what);
}

// `calls`: the bare calls of the same subscribers, without the core.
void PrintSubscribers(const Rows& rows, const Rows& calls,
                      TargetList& targets) {
  std::printf(
      "\nsubscribers, one producer, payload 64: closed loop (window 1024) "
      "thousand events/s and ns per delivery, ns per bare call without the "
      "core; paced p50/p99 in us\n");
  std::printf("%5s %6s %9s %9s %9s %9s %9s %9s %9s %9s\n", "S", "rounds",
              "k ev/s", "ns/deliv", "vs S=16", "bare ns", "paced/s", "p50 us",
              "p99 us", "max us");
  auto bare = [&calls](double s) {
    auto it = calls.find({s});
    return it == calls.end() ? -1 : Median(it->second, "ns_per_call");
  };
  // The pointers lead into `rows`, which outlives both maps. Rows are visited in ascending key
  // order and the maps are keyed by S alone, so a later row replaces an earlier one: with windows
  // 64 and 1024 at the same S, closed loop, the 1024 row stays.
  std::map<double, const Figures*> closed, paced;
  for (const auto& [key, figures] : rows) {
    // The key is S, rate, window, payload. An unpaced row with window 0 is in neither map.
    if (key[1] == 0 && key[2] != 0) closed[key[0]] = &figures;
    if (key[1] != 0) paced[key[0]] = &figures;
  }
  const double at16 =
      closed.count(16) ? Median(*closed[16], "ns_per_delivery") : -1;
  std::vector<double> counts;
  for (const auto& [s, figures] : closed) counts.push_back(s);
  for (const auto& [s, figures] : paced) {
    // Adds only the S values that have no closed-loop row, so that each gets one line in the
    // table.
    if (!closed.count(s)) counts.push_back(s);
  }
  std::sort(counts.begin(), counts.end());
  for (double s : counts) {
    // Each S came from one of the two maps, so at least one pointer is set; `Rounds(*p)` below
    // relies on that.
    const Figures* c = closed.count(s) ? closed[s] : nullptr;
    const Figures* p = paced.count(s) ? paced[s] : nullptr;
    const double perDelivery = c ? Median(*c, "ns_per_delivery") : -1;
    std::printf(
        "%5.0f %6zu %9s %9s %9s %9s %9s %9s %9s %9s\n", s,
        c ? Rounds(*c) : Rounds(*p),
        Fmt(c ? Median(*c, "ev_s") / 1e3 : -1, "%.1f").c_str(),
        Fmt(perDelivery, "%.1f").c_str(),
        Fmt(perDelivery >= 0 && at16 > 0 ? perDelivery / at16 : -1, "%.2f")
            .c_str(),
        Fmt(bare(s), "%.1f").c_str(),
        Fmt(p ? Median(*p, "rate") : -1, "%.0f").c_str(),
        Fmt(p ? Median(*p, "p50_us") : -1, "%.1f").c_str(),
        Fmt(p ? Median(*p, "p99_us") : -1, "%.1f").c_str(),
        Fmt(p ? Median(*p, "max_us") : -1, "%.1f").c_str());
  }
  if (closed.count(1024) && at16 > 0) {
    const double ratio = Median(*closed[1024], "ns_per_delivery") / at16;
    char what[128];
    std::snprintf(what, sizeof what,
                  "subscribers: ns per delivery at S=1024 <= 1.2x S=16 (%.2f)",
                  ratio);
    Check(targets, ratio <= 1.2, what);
    // What the core itself adds to each delivery, the bare call taken out.
    const double at1024 = Median(*closed[1024], "ns_per_delivery");
    // Both bare figures must exist and the divisor must be positive. With 100 ns at S=16, 115 ns
    // at S=1024 and 40 ns bare at both, the first ratio is 1.15 and meets its target, but the
    // core's own is 75/60 = 1.25 and misses.
    if (bare(16) > 0 && bare(1024) > 0 && at16 > bare(16)) {
      const double own = (at1024 - bare(1024)) / (at16 - bare(16));
      std::snprintf(what, sizeof what,
                    "subscribers: the core's own ns per delivery (less the "
                    "bare call) at S=1024 <= 1.2x S=16 (%.2f)",
                    own);
      Check(targets, own <= 1.2, what);
    }
  }
}

void PrintStartup(const Rows& rows, TargetList& targets) {
  std::printf(
      "\nstart-up and shut-down by plugins, no console: ms, medians; loading "
      "= (n plugins - 1 plugin) * n/(n-1)\n");
  std::printf("%7s %6s %10s %9s %11s %9s %11s\n", "plugins", "rounds",
              "started", "loading", "us/plugin", "exit", "exit us/pl");
  std::map<double, double> perPlugin;
  for (const auto& [key, figures] : rows) {
    const double n = key[0];
    const double loading = Median(figures, "plugins_ms");
    const double exit = Median(figures, "exit_ms");
    // Shut-down with one plugin, the base for the others' share: 9.3 ms with 64 plugins against
    // 3.0 ms with one is 6.3 ms over 63 plugins, or 100 us each.
    const double exitOne = Median(figures, "exit_one_ms");
    // Milliseconds to microseconds per plugin: 6.4 ms for 64 plugins is 100 us.
    perPlugin[n] = loading * 1e3 / n;
    std::printf(
        "%7.0f %6zu %10s %9s %11s %9s %11s\n", n, Rounds(figures),
        Fmt(Median(figures, "started_ms"), "%.2f").c_str(),
        Fmt(loading, "%.2f", true).c_str(),
        Fmt(loading * 1e3 / n, "%.1f", true).c_str(), Fmt(exit, "%.2f").c_str(),
        Fmt(exit >= 0 && exitOne >= 0 ? (exit - exitOne) * 1e3 / (n - 1) : -1,
            "%.1f", true)
            .c_str());
  }
  // Linear: the cost of a plugin at the most plugins is that at 100.
  if (perPlugin.count(100) && perPlugin.rbegin()->first >= 500 &&
      perPlugin[100] > 0) {
    // The map is sorted, so its last entry is the largest plugin count. The target needs a run at
    // 100 plugins and one at 500 or more.
    const double ratio = perPlugin.rbegin()->second / perPlugin[100];
    char what[160];
    std::snprintf(what, sizeof what,
                  "start-up linear: loading per plugin at %.0f plugins <= "
                  "1.25x that at 100 (%.2f)",
                  perPlugin.rbegin()->first, ratio);
    Check(targets, ratio <= 1.25, what);
  }
}

// RunHeldCase derives `report_ns` from the difference of two timed shut-downs, so noise can push
// it below zero; it is printed signed for that reason.
void PrintHeld(const Rows& rows) {
  std::printf(
      "\nheld blocks (kept by one plugin): memory per block, ns per hold "
      "(post and keep), release and leak report, medians\n");
  std::printf("%8s %7s %6s %9s %9s %9s %9s %9s %9s %9s\n", "blocks", "payload",
              "rounds", "rss B/bl", "heap B/bl", "hold ns", "release", "report",
              "rss KiB", "exit ms");
  for (const auto& [key, figures] : rows) {
    std::printf(
        "%8.0f %7.0f %6zu %9s %9s %9s %9s %9s %9s %9s\n", key[0], key[1],
        Rounds(figures),
        Fmt(Median(figures, "rss_bytes_per_block"), "%.1f", true).c_str(),
        Fmt(Median(figures, "heap_bytes_per_block"), "%.1f", true).c_str(),
        Fmt(Median(figures, "hold_ns"), "%.1f").c_str(),
        Fmt(Median(figures, "release_ns"), "%.1f").c_str(),
        Fmt(Median(figures, "report_ns"), "%.1f", true).c_str(),
        Fmt(Median(figures, "rss_kb"), "%.0f").c_str(),
        Fmt(Median(figures, "exit_ms"), "%.2f").c_str());
  }
}

void PrintForward(const Rows& rows) {
  std::printf(
      "\nsupervisor packets forwarded beside n plugins (the addressee last): "
      "thousand packets/s, medians\n");
  std::printf("%7s %6s %6s %9s %9s %10s\n", "plugins", "size", "rounds",
              "k pkt/s", "ns/pkt", "vs 1 plugin");
  std::map<double, double> alone;  // size -> ns per packet with one plugin
  for (const auto& [key, figures] : rows) {
    // Kept per size, so that packets are compared only with packets of their own size: 500 ns with
    // one plugin and 650 ns beside more gives 1.30.
    if (key[0] == 1) alone[key[1]] = Median(figures, "ns_per_pkt");
  }
  for (const auto& [key, figures] : rows) {
    const double ns = Median(figures, "ns_per_pkt");
    const double base = alone.count(key[1]) ? alone[key[1]] : -1;
    std::printf("%7.0f %6.0f %6zu %9s %9s %10s\n", key[0], key[1],
                Rounds(figures),
                Fmt(Median(figures, "pkt_s") / 1e3, "%.1f").c_str(),
                Fmt(ns, "%.0f").c_str(),
                Fmt(ns >= 0 && base > 0 ? ns / base : -1, "%.2f").c_str());
  }
}

}  // namespace

TargetList PrintScaling(const std::vector<std::string>& paths) {
  TargetList targets;
  const Rows subscribers = Parse(paths, kSubscribers);
  if (!subscribers.empty())
    PrintSubscribers(subscribers, Parse(paths, kCalls), targets);
  const Rows startup = Parse(paths, kStartup);
  // Growth per plugin needs at least two plugin counts to compare.
  if (startup.size() > 1) PrintStartup(startup, targets);
  const Rows held = Parse(paths, kHeld);
  if (!held.empty()) PrintHeld(held);
  const Rows forward = Parse(paths, kForward);
  if (!forward.empty()) PrintForward(forward);
  return targets;
}

}  // namespace vzbench

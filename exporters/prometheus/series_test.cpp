/*
 * Tests the series by the text a scrape would get, and the merging of documents by its figures.
 * Document builds a small statistics document with one plugin, Text runs a snapshot through Series
 * and the library's serializer, and Has looks for a line in the result. The last test hands the
 * whole text to promtool, where that is installed, to have names and escaping judged by
 * Prometheus's own parser.
 */
#include "series.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vzprom {
namespace {

// Goes through the real serializer, so number formats and label escaping are tested as well.
std::string Text(const Snapshot& snapshot) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Series(snapshot));
  return out.str();
}

// The two parameters are counters, so that tests can make a later document say more or less than
// an earlier one. The other figures are fixed, with values that show a unit conversion: 1500000 us
// must appear as 1.5.
Statistics Document(uint64_t posted, uint64_t dropped) {
  Statistics s;
  s.version = "19.09.1.0";
  s.uptimeMs = 61500;
  s.intervalMs = 10000;
  s.eventsDropped = dropped;
  s.heapBytes = 1 << 20;
  s.throttling = true;
  PluginFigures camera;
  camera.id = 0x00300000;
  camera.name = "camera";
  camera.file = "camera.so";
  camera.posted = posted;
  camera.refusedBound = 3;
  camera.refusedThrottling = 4;
  camera.writeTimeUs = 1500000;
  camera.writeLongestUs = 250000;
  s.plugins.push_back(camera);
  return s;
}

// The newline pins the end of the value, so a wanted 5 is not satisfied by 50.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(ExporterSeries, BeforeTheFirstDocumentOnlyTheExportersOwn) {
  Snapshot snapshot;
  snapshot.documentsRefused = 2;
  const std::string text = Text(snapshot);
  EXPECT_TRUE(Has(text, "vuzozor_exporter_documents_total 0")) << text;
  EXPECT_TRUE(Has(text, "vuzozor_exporter_documents_refused_total 2")) << text;
  EXPECT_EQ(text.find("vuzozor_build_info"), std::string::npos);
  EXPECT_EQ(text.find("vuzozor_uptime_seconds"), std::string::npos);
}

// Each expected line stands for one kind of series: a unit conversion, a flag, one or more labels,
// and the type given for a counter and for a gauge.
TEST(ExporterSeries, DocumentFiguresInBaseUnitsWithPluginLabels) {
  Snapshot snapshot;
  snapshot.last = std::make_shared<Statistics>(Document(100, 5));
  snapshot.documents = 1;
  const std::string text = Text(snapshot);
  for (const char* line : {
           "vuzozor_build_info{version=\"19.09.1.0\"} 1",
           "vuzozor_uptime_seconds 61.5",
           "vuzozor_statistics_interval_seconds 10",
           "vuzozor_events_dropped_total 5",
           "vuzozor_heap_bytes 1048576",
           "vuzozor_throttling 1",
           "vuzozor_plugin_events_posted_total{plugin=\"camera\"} 100",
           "vuzozor_plugin_posts_refused_total{plugin=\"camera\",reason="
           "\"bound\"} 3",
           "vuzozor_plugin_posts_refused_total{plugin=\"camera\",reason="
           "\"throttling\"} 4",
           "vuzozor_plugin_write_seconds_total{plugin=\"camera\"} 1.5",
           "vuzozor_plugin_write_longest_seconds{plugin=\"camera\"} 0.25",
           "vuzozor_plugin_info{plugin=\"camera\",file=\"camera.so\",id="
           "\"0x00300000\"} 1",
           "# TYPE vuzozor_plugin_stalls_total counter",
           "# TYPE vuzozor_queue_events gauge",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
}

// The first merge raises counters and carries over a plugin, and its gauges must stay as given or
// go to 0. The second feeds the merged result back in, and shows that larger new values pass
// unchanged.
TEST(ExporterSeries, CountersNeverGoBackwards) {
  Statistics first = Document(100, 5);
  PluginFigures gone;
  gone.id = 0x00400000;
  gone.name = "gone";
  gone.writes = 12;
  gone.writeLongestUs = 7;
  first.plugins.push_back(gone);
  Statistics second = Document(90, 2);  // says less, and lacks "gone"
  second.plugins[0].writeLongestUs = 10;
  second.heapBytes = 10;
  KeepCountersRising(first, &second);
  EXPECT_EQ(second.eventsDropped, 5u);
  EXPECT_EQ(second.plugins[0].posted, 100u);
  EXPECT_EQ(second.plugins[0].writeLongestUs, 10u);  // a gauge: as it says
  EXPECT_EQ(second.heapBytes, 10u);
  ASSERT_EQ(second.plugins.size(), 2u);
  EXPECT_EQ(second.plugins[1].name, "gone");
  EXPECT_EQ(second.plugins[1].writes, 12u);
  EXPECT_EQ(second.plugins[1].writeLongestUs, 0u);
  Statistics third = Document(150, 9);
  KeepCountersRising(second, &third);
  EXPECT_EQ(third.plugins[0].posted, 150u);
  EXPECT_EQ(third.eventsDropped, 9u);
}

// Each document names other plugins: those gone are kept, within the bound
// of plugins one document may name, not one more for each document.
TEST(ExporterSeries, PluginsGoneStayWithinTheBoundOfADocument) {
  Statistics shown = Document(1, 1);
  for (int32_t round = 0; round < 3; ++round) {
    Statistics next;
    next.intervalMs = 10000;
    for (std::size_t i = 0; i < kMaxPlugins; ++i) {
      PluginFigures p;
      // The identifiers of the rounds do not overlap: round 0 uses 1 to kMaxPlugins, and round 1
      // starts at kMaxPlugins + 1. Each round therefore makes all earlier plugins gone.
      p.id = static_cast<int32_t>(round * kMaxPlugins + i + 1);
      p.name = "p";
      next.plugins.push_back(p);
    }
    KeepCountersRising(shown, &next);
    ASSERT_EQ(next.plugins.size(), kMaxPlugins) << round;
    // The last entry is still the round's own last plugin, so nothing was appended to the full
    // list.
    EXPECT_EQ(next.plugins.back().id,
              static_cast<int32_t>((round + 1) * kMaxPlugins));
    shown = std::move(next);
  }
  // A document of one plugin after a full list: still no more than the bound.
  Statistics small = Document(2, 2);
  // One plugin of its own leaves room for kMaxPlugins - 1 carried over, which fills the list
  // exactly to the bound.
  KeepCountersRising(shown, &small);
  EXPECT_EQ(small.plugins.size(), kMaxPlugins);
}

// promtool's verdict on the text: its own lint, and a parse as Prometheus
// reads a scrape.
std::string Promtool(const std::string& text, int* status) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/vzpromseries.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  const std::string command =
      std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  // Reads up to the end of the output before pclose, so that promtool cannot block on a full pipe
  // or be cut off while it writes.
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  *status = pipe != nullptr ? pclose(pipe) : -1;
  unlink(path);
  return output;
}

// Two plugins with one short name must not give the same series twice, and quotes, backslashes and
// newlines in names must come out escaped.
TEST(ExporterSeries, PromtoolAcceptsHostileNamesAndSharedShortNames) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (apt-get install prometheus)";
  }
  Statistics s = Document(1, 1);
  PluginFigures twin = s.plugins[0];  // camera.so of protected-plugins/
  twin.id = 0x00310000;
  s.plugins.push_back(twin);
  PluginFigures odd;
  // A negative identifier has to appear as its 32 bits, 0xfffffffb.
  odd.id = -5;
  odd.name = "we\"ird\\na\nme";
  odd.file = "we\"ird\\na\nme.so";
  s.plugins.push_back(odd);
  SaveFailure save{"core.xml", 1790000000, "No space left on device"};
  s.saveFailures.push_back(save);
  Snapshot snapshot;
  snapshot.last = std::make_shared<Statistics>(s);
  const std::string text = Text(snapshot);
  EXPECT_TRUE(Has(text,
                  "vuzozor_plugin_events_posted_total{plugin=\"camera@0x0031"
                  "0000\"} 1"))
      << text;
  EXPECT_TRUE(Has(text,
                  "vuzozor_plugin_info{plugin=\"we\\\"ird\\\\na\\nme\","
                  "file=\"we\\\"ird\\\\na\\nme.so\",id=\"0xfffffffb\"} 1"))
      << text;
  int status = 0;
  const std::string verdict = Promtool(text, &status);
  EXPECT_EQ(status, 0) << verdict << "\n" << text;
  // promtool's lint remarks arrive here through 2>&1, so even a remark on a metric's name or help
  // text fails the test.
  EXPECT_EQ(verdict, "") << text;
}

}  // namespace
}  // namespace vzprom

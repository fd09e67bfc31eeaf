// The exporter in the real core: Debian's Prometheus server scrapes it and
// answers queries for the core's series, promtool accepts what it serves,
// and /healthz turns 503 while a plugin's Write holds up the dispatch loop.
// Until the core posts its own statistics document, a plugin of the test
// posts documents of the same form (statistics_poster_plugin.cpp).
#include <gtest/gtest.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/version.h"
#include "testing/loopback_port.h"
#include "tests/e2e/core_process.h"
#include "tests/prometheus/prometheus_server.h"

namespace vz::vztest {
namespace {

constexpr char kPosterLabel[] = "{plugin=\"statistics_poster\"}";

bool Installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) ==
         0;
}

struct ExporterSandbox : CoreSandbox {
  explicit ExporterSandbox(bool poster = true) {
    CopyFile(VZ_TEST_EXPORTER_PLUGIN, pluginsDir() + "/prometheus_exporter.so");
    if (poster) {
      CopyFile(VZ_TEST_POSTER_PLUGIN, pluginsDir() + "/statistics_poster.so");
      // The core's own document at most once, at the start: the poster's
      // drive the figures.
      WriteCoreXml(3600000);
    }
    port = FreeLoopbackPort();
    WriteFile("work/prometheus-exporter.xml",
              "<PrometheusExporter><Listen Address=\"127.0.0.1\" Port=\"" +
                  std::to_string(port) + "\"/></PrometheusExporter>");
  }
  void WriteCoreXml(int intervalMs) const {
    WriteFile("work/core.xml",
              "<?xml ?>\n<kDVR Delta=\"0\">\n"
              "    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
              "    <Statistics IntervalMs=\"" +
                  std::to_string(intervalMs) + "\" />\n</kDVR>\n");
  }
  int port = 0;
};

CoreOptions WithInterval(int ms) {
  CoreOptions options;
  options.env = {"VZ_TEST_STATISTICS_INTERVAL_MS=" + std::to_string(ms)};
  return options;
}

// promtool's verdict on a scrape of the exporter; "" when it has none to
// give.
std::string PromtoolProblems(const ExporterSandbox& sandbox) {
  const std::string path = sandbox.root() + "/scrape.txt";
  std::ofstream(path) << HttpGet(sandbox.port, "/metrics").body;
  const std::string out = sandbox.root() + "/promtool.txt";
  const int status = std::system(
      ("promtool check metrics < '" + path + "' > '" + out + "' 2>&1").c_str());
  return status == 0 ? "" : "promtool: " + sandbox.ReadFile(out);
}

TEST(PrometheusExporter, PrometheusScrapesTheSeriesAndACounterGrows) {
  if (!Installed(kPrometheusBinary) || !Installed("promtool")) {
    GTEST_SKIP() << "needs Debian's prometheus (apt-get install prometheus)";
  }
  ExporterSandbox sandbox;
  CoreProcess core(sandbox, WithInterval(500));
  ASSERT_TRUE(Eventually([&] {
    return HttpGet(sandbox.port, "/healthz").status == 200;
  })) << core.Errors();
  ASSERT_TRUE(Eventually([&] {
    return HttpGet(sandbox.port, "/metrics").body.find(kPosterLabel) !=
           std::string::npos;
  }));
  EXPECT_EQ(PromtoolProblems(sandbox), "");

  PrometheusServer prometheus(sandbox.root() + "/prometheus", sandbox.port);
  const std::string posted =
      std::string("vuzozor_plugin_events_posted_total") + kPosterLabel;
  std::optional<double> first;
  ASSERT_TRUE(Eventually(
      [&] {
        first = prometheus.Query(posted);
        return first.has_value() && *first > 0;
      },
      kSlowWait))
      << prometheus.QueryText(posted);
  ASSERT_TRUE(Eventually(
      [&] {
        const std::optional<double> later = prometheus.Query(posted);
        return later.has_value() && *later > *first;
      },
      kSlowWait))
      << prometheus.QueryText(posted);
  EXPECT_EQ(prometheus.Query("up{job=\"vuzozor\"}"), 1.0);
  EXPECT_EQ(prometheus.Query("vuzozor_build_info{version=\"test\"}"), 1.0);
  EXPECT_EQ(prometheus.Query("vuzozor_plugin_posts_refused_total{plugin="
                             "\"statistics_poster\",reason=\"bound\"}"),
            0.0);
  EXPECT_GT(prometheus.Query("vuzozor_heap_bytes").value_or(0), 1e6);
  EXPECT_GT(prometheus
                .Query(std::string("vuzozor_plugin_write_seconds_total") +
                       kPosterLabel)
                .value_or(0),
            0);
  EXPECT_EQ(core.Stop(), 0) << core.Errors();
}

// A probe whose Write sleeps 3 s on each event it posts itself, every 5 s:
// the dispatch loop stalls, the documents of every 500 ms are late.
TEST(PrometheusExporter, HealthzTurns503WhileAWriteIsStalled) {
  ExporterSandbox sandbox;
  sandbox.AddProbe("stall.so",
                   "id 0x00540000\n"
                   "worker 1\n"
                   "events 1\n"
                   "mask 2 0xFEFFFFFF\n"
                   "on Loop wait-close 5000\n"
                   "on Loop post 0x002 0x100 stall\n"
                   "on Write sleep 3000\n");
  CoreProcess core(sandbox, WithInterval(500));
  HttpReply reply;
  const auto healthIs = [&](int status) {
    return Eventually(
        [&] {
          reply = HttpGet(sandbox.port, "/healthz");
          return reply.status == status;
        },
        kSlowWait);
  };
  ASSERT_TRUE(healthIs(200)) << core.Errors();
  EXPECT_EQ(reply.body, "ok\n");
  ASSERT_TRUE(healthIs(503)) << reply.body;
  EXPECT_EQ(reply.body.rfind("no statistics document for ", 0), 0u)
      << reply.body;
  EXPECT_NE(reply.body.find(" s: the dispatch loop is stalled\n"),
            std::string::npos)
      << reply.body;
  // The server answers while the loop is held up: its threads are its own.
  EXPECT_EQ(HttpGet(sandbox.port, "/metrics").status, 200);
  ASSERT_TRUE(healthIs(200)) << reply.body;
  EXPECT_EQ(core.Stop(kLongWait), 0) << core.Errors();
}

// The core's own document, once it posts one (class VZ_CLASS_STATISTICS).
TEST(PrometheusExporter, ServesTheCoresOwnDocument) {
#ifndef VZ_CLASS_STATISTICS
  GTEST_SKIP() << "the core does not post its statistics document yet "
                  "(no VZ_CLASS_STATISTICS in plugin_api.h)";
#else
  static_assert(VZ_CLASS_STATISTICS == 0x01000020u, "the statistics class");
  ExporterSandbox sandbox(false);
  sandbox.WriteCoreXml(1000);
  CoreProcess core(sandbox);
  std::string metrics;
  ASSERT_TRUE(Eventually(
      [&] {
        metrics = HttpGet(sandbox.port, "/metrics").body;
        return metrics.find("vuzozor_build_info{version=\"" VZ_VERSION_TEXT
                            "\"} 1\n") != std::string::npos;
      },
      kLongWait))
      << metrics << core.Errors();
  EXPECT_NE(metrics.find("vuzozor_plugin_deliveries_total{plugin="
                         "\"prometheus_exporter\"}"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("vuzozor_statistics_interval_seconds 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_EQ(HttpGet(sandbox.port, "/healthz").body, "ok\n");
  if (Installed("promtool")) {
    EXPECT_EQ(PromtoolProblems(sandbox), "");
  }
  EXPECT_EQ(core.Stop(), 0) << core.Errors();
#endif
}

}  // namespace
}  // namespace vz::vztest

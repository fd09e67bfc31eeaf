// The exporter on the plugin test kit, in this process: statistics
// documents pushed as a poster would, /metrics and /healthz read over a real
// loopback connection, promtool's verdict on what it serves, and a Close that
// a silent client does not hold up.
#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vuzozor/testkit_gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/prometheus/http_get.h"

namespace {

using vuzozor::testkit::TestHarness;

// A loopback port nothing listens on a moment later.
int FreePort() {
  // Port 0 in the zeroed address makes the kernel pick a free port at bind, and getsockname reads
  // it back. The socket never listens or connects, so the port can be bound again once it is
  // closed.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

using vz::vztest::ConnectLoopback;
using vz::vztest::HttpGet;
using Reply = vz::vztest::HttpReply;

// Tries `done` at once and then about every 20 ms, so the 20 second limit costs time only when a
// test fails. The predicate may run many times, which matters when it has side effects, such as
// posting a document.
template <typename Done>
bool Eventually(Done done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// `posted` drives two counters: Posted itself and Dropped, a tenth of it, so 100 gives 10 and 250
// gives 25. The remaining figures are fixed, and the tests look for them converted: 5000 ms of
// uptime as 5 seconds, 1200 µs of write time as 0.0012.
std::string Document(uint64_t posted, uint64_t intervalMs = 10000) {
  return "<?xml ?><kDVR><Statistics ID=\"-2147483648\" Time=\"1790000000\" "
         "Version=\"19.09.1.0\" UptimeMs=\"5000\" IntervalMs=\"" +
         std::to_string(intervalMs) +
         "\"><Queue Events=\"1\" EventsHighest=\"4\" Bytes=\"200\" "
         "Dropped=\"" +
         std::to_string(posted / 10) +
         "\"/><Memory HeapBytes=\"4096\" LimitBytes=\"1048576\" "
         "Throttling=\"0\"/><Plugin ID=\"3145728\" Name=\"camera\" "
         "File=\"camera.so\" Posted=\"" +
         std::to_string(posted) +
         "\" RefusedBound=\"1\" RefusedThrottling=\"2\" Deliveries=\"3\" "
         "Writes=\"3\" WriteTimeUs=\"1200\" Stalls=\"0\"/></Statistics>"
         "</kDVR>";
}

// The newline stops a value from matching the start of a longer one: a search for 10 does not
// accept 100. The start of the line is not anchored.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

// Runs each test in a scratch working directory holding its
// prometheus-exporter.xml.
class ExporterOnTheKit : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vzpromkit.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The exporter looks for its settings under a bare file name, so the working directory decides
    // which file it reads. That directory belongs to the whole process, so these tests cannot run
    // side by side in threads.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    port_ = FreePort();
  }
  void TearDown() override {
    // Leaves the scratch directory before it is deleted, so that the process is not left in a
    // directory that no longer exists.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  // Call it before the harness starts, since the settings are read once at Open. The Listen
  // element is already written here; `body` adds what follows it.
  void Configure(const std::string& body) {
    std::ofstream(dir_ + "/prometheus-exporter.xml")
        << "<PrometheusExporter><Listen Port=\"" << port_ << "\"/>" << body
        << "</PrometheusExporter>";
  }
  // The result tells of delivery, not acceptance: the tests get VZ_RESULT_DONE for documents the
  // exporter refuses as well.
  int32_t Post(TestHarness& h, const std::string& document) {
    return h.Push(VZ_KIND_STATUS, VZ_CLASS_STATISTICS, document);
  }
  std::string Metrics() { return HttpGet(port_, "/metrics").body; }

  std::string dir_;
  int port_ = 0;
};

TEST_F(ExporterOnTheKit, ServesTheLastDocumentAndCountersOnlyRise) {
  Configure("");
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("prometheus_exporter"));
  ASSERT_EQ(h.Start(), 1);
  ASSERT_NE(h.ExpectLog(("prometheus-exporter: serving http://127.0.0.1:" +
                         std::to_string(port_) + "/metrics and /healthz")
                            .c_str()),
            nullptr);
  ASSERT_EQ(Post(h, Document(100)), VZ_RESULT_DONE);
  ASSERT_TRUE(Eventually([&] {
    return HasLine(Metrics(),
                   "vuzozor_plugin_events_posted_total{plugin=\"camera\"} 100");
  })) << Metrics();
  // One scrape serves all the checks below, so they look at the same answer.
  const std::string first = Metrics();
  EXPECT_TRUE(HasLine(first, "vuzozor_build_info{version=\"19.09.1.0\"} 1"));
  EXPECT_TRUE(HasLine(first, "vuzozor_uptime_seconds 5"));
  EXPECT_TRUE(HasLine(first, "vuzozor_queue_events 1"));
  EXPECT_TRUE(HasLine(first, "vuzozor_events_dropped_total 10"));
  EXPECT_TRUE(HasLine(first, "vuzozor_heap_bytes 4096"));
  EXPECT_TRUE(HasLine(first, "vuzozor_throttling 0"));
  EXPECT_TRUE(HasLine(first,
                      "vuzozor_plugin_posts_refused_total{plugin=\"camera\","
                      "reason=\"throttling\"} 2"));
  EXPECT_TRUE(HasLine(first,
                      "vuzozor_plugin_write_seconds_total{plugin=\"camera\"} "
                      "0.0012"));
  EXPECT_TRUE(HasLine(first, "vuzozor_exporter_documents_total 1"));

  // Another class, a cut document and a hostile one: not shown, counted,
  // logged once.
  ASSERT_EQ(h.Push(VZ_KIND_STATUS, 0x01000010u, "<kDVR><Memory/></kDVR>"),
            VZ_RESULT_DONE);
  // Half a document has no closing tags, so it fails as XML.
  const std::string cut = Document(5);
  ASSERT_EQ(Post(h, cut.substr(0, cut.size() / 2)), VZ_RESULT_DONE);
  std::string deep;
  // A hundred open elements, far past the 8 levels allowed.
  for (int i = 0; i < 100; ++i) deep += "<a>";
  ASSERT_EQ(Post(h, deep), VZ_RESULT_DONE);
  // Only the first refusal gets its own line. The second comes within the 60 second log interval,
  // so it is counted and turns up in the line Close writes.
  EXPECT_NE(h.ExpectLog("prometheus-exporter: statistics document refused "
                        "from module 0x7ff00000: not XML"),
            nullptr);
  // Exactly 2: the cut and the deep document. The event of another class was dropped before
  // parsing, or it would have added to this count or to that of accepted documents.
  ASSERT_TRUE(Eventually([&] {
    return HasLine(Metrics(), "vuzozor_exporter_documents_refused_total 2");
  })) << Metrics();
  EXPECT_TRUE(HasLine(Metrics(),
                      "vuzozor_plugin_events_posted_total{plugin=\"camera\"} "
                      "100"));

  // A document that says less does not take a counter back; one that says
  // more moves it on.
  ASSERT_EQ(Post(h, Document(40)), VZ_RESULT_DONE);
  // Waits on the number of accepted documents, because the posted counter reads 100 both before
  // and after this one is taken and could not show that it arrived.
  ASSERT_TRUE(Eventually([&] {
    return HasLine(Metrics(), "vuzozor_exporter_documents_total 2");
  }));
  EXPECT_TRUE(HasLine(Metrics(),
                      "vuzozor_plugin_events_posted_total{plugin=\"camera\"} "
                      "100"));
  ASSERT_EQ(Post(h, Document(250)), VZ_RESULT_DONE);
  ASSERT_TRUE(Eventually([&] {
    return HasLine(Metrics(),
                   "vuzozor_plugin_events_posted_total{plugin=\"camera\"} 250");
  }));
  // 250 / 10. It comes from the same document as the 250 just seen, so no further wait is needed.
  EXPECT_TRUE(HasLine(Metrics(), "vuzozor_events_dropped_total 25"));

  // promtool is optional: where the shell does not find it, this step is left out and the test
  // goes on.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    const std::string scraped = dir_ + "/scrape.txt";
    std::ofstream(scraped) << Metrics();
    EXPECT_EQ(std::system(("promtool check metrics < " + scraped).c_str()), 0);
  }
  EXPECT_EQ(h.Close(), VZH_OK);
  // The one refusal held back is the deep document, the last to come, so its reason is the one
  // quoted.
  EXPECT_NE(h.ExpectLog("prometheus-exporter: 1 more statistics documents "
                        "refused; the last: from module 0x7ff00000: elements "
                        "nested more than 8 levels deep"),
            nullptr);
  EXPECT_EQ(HttpGet(port_, "/healthz").status, 0);  // the server is gone
}

TEST_F(ExporterOnTheKit, HealthTurnsWhenNoDocumentComesInTime) {
  // 200 ms instead of the default 30 seconds, so that the grace period runs out early in the test.
  Configure("<Health StartGraceMs=\"200\"/>");
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("prometheus_exporter"));
  ASSERT_EQ(h.Start(), 1);
  ASSERT_TRUE(
      Eventually([&] { return HttpGet(port_, "/healthz").status == 503; }));
  // rfind with position 0 can match only at the very start, so this means "begins with". The
  // number of seconds varies from run to run, which is why the text before and after it is checked
  // apart.
  EXPECT_EQ(HttpGet(port_, "/healthz")
                .body.rfind("no statistics document in the ", 0),
            0u);
  EXPECT_NE(
      HttpGet(port_, "/healthz")
          .body.find(" s since the start: the dispatch loop is stalled, or the "
                     "core posts none\n"),
      std::string::npos);

  // A document each try: the answer comes within 2.5 intervals of one.
  Reply ok;
  ASSERT_TRUE(Eventually([&] {
    // With an interval of 200 ms the answer stays good for only 500 ms. Posting again on each try
    // keeps a slow machine from missing that window.
    if (Post(h, Document(1, 200)) != VZ_RESULT_DONE) return false;
    ok = HttpGet(port_, "/healthz");
    return ok.status == 200;
  }));
  EXPECT_EQ(ok.body, "ok\n");

  // Nothing more for 2.5 intervals of 200 ms: late.
  Reply late;
  ASSERT_TRUE(Eventually([&] {
    // Keeps the reply that ended the wait, so the text checked below belongs to the same answer as
    // the 503.
    late = HttpGet(port_, "/healthz");
    return late.status == 503;
  }));
  EXPECT_EQ(late.body.rfind("no statistics document for ", 0), 0u) << late.body;
  EXPECT_NE(late.body.find(" s: the dispatch loop is stalled\n"),
            std::string::npos)
      << late.body;
  // 200 ms in seconds. The last figures are still served on /metrics while /healthz reports 503.
  EXPECT_TRUE(HasLine(HttpGet(port_, "/metrics").body,
                      "vuzozor_statistics_interval_seconds 0.2"));

  // One document is enough to recover, and its own interval now counts: 2.5 times 60 seconds
  // leaves ample time for the checks that follow.
  ASSERT_EQ(Post(h, Document(2, 60000)), VZ_RESULT_DONE);
  ASSERT_TRUE(
      Eventually([&] { return HttpGet(port_, "/healthz").status == 200; }));
  // The exporter's callback passes on paths other than /healthz, so this 404 is the server's own
  // answer.
  EXPECT_EQ(HttpGet(port_, "/nothing").status, 404);
  EXPECT_EQ(h.Close(), VZH_OK);
}

TEST_F(ExporterOnTheKit, ASilentClientDoesNotHoldUpClose) {
  Configure("");
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("prometheus_exporter"));
  ASSERT_EQ(h.Start(), 1);
  // The default grace of 30 seconds gives 200 without any document, so this only waits until the
  // server answers.
  ASSERT_TRUE(
      Eventually([&] { return HttpGet(port_, "/healthz").status == 200; }));
  // More connections than the server has threads, none sending a request.
  int silent[4];
  // Four clients against two threads: some can occupy the threads while others wait in the queue,
  // so Close has to deal with both.
  for (int& fd : silent) fd = ConnectLoopback(port_);
  for (int fd : silent) EXPECT_GE(fd, 0);
  EXPECT_EQ(h.Close(), VZH_OK);
  // Closed only after h.Close has returned. Hanging up earlier would free the server's threads
  // from the client's side and prove nothing.
  for (int fd : silent) close(fd);
}

// Where civetweb has IPv6 it listens there; Debian 12's has not, and the
// exporter says so.
TEST_F(ExporterOnTheKit, ListensOnTheIpv6LoopbackOrSaysItCannot) {
  // The probe does two jobs: its bind shows whether this host has an IPv6 loopback, and it yields
  // a port that is free on that address, where FreePort asks only about IPv4.
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof address;
  if (probe < 0 ||
      bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (probe >= 0) close(probe);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin6_port);
  close(probe);
  // Written by hand because Configure puts in a Listen element without an Address.
  std::ofstream(dir_ + "/prometheus-exporter.xml")
      << "<PrometheusExporter><Listen Address=\"::1\" Port=\"" << port
      << "\"/></PrometheusExporter>";
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("prometheus_exporter"));
  ASSERT_EQ(h.Start(), 1);
  // The same feature number that Open checks, so the test expects whichever outcome the civetweb
  // in use allows.
  if (mg_check_feature(8) == 0) {
    EXPECT_NE(h.ExpectLog("prometheus-exporter: prometheus-exporter.xml: "
                          "Listen Address: \"::1\": this system's HTTP "
                          "server (civetweb) is built without IPv6; the "
                          "exporter stays idle"),
              nullptr);
    EXPECT_EQ(h.Close(), VZH_OK);
    return;
  }
  EXPECT_NE(h.ExpectLog(("prometheus-exporter: serving http://[::1]:" +
                         std::to_string(port) + "/metrics and /healthz")
                            .c_str()),
            nullptr);
  // A plain connect to ::1 shows that the server listens there; HttpGet, used just below, goes to
  // the IPv4 loopback.
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  close(fd);
  EXPECT_EQ(HttpGet(port, "/healthz").status, 0);  // not on IPv4
  EXPECT_EQ(h.Close(), VZH_OK);
}

// Both failures must leave a plugin that still starts, takes events and closes normally, with one
// log line to tell why it serves nothing.
TEST_F(ExporterOnTheKit, BadSettingsOrAPortInUseLeaveItIdle) {
  {
    // The block ends the first harness before the second starts, as the exporter's health pointer
    // is shared by the whole process.
    std::ofstream(dir_ + "/prometheus-exporter.xml")
        << "<PrometheusExporter><Listen Port=\"abc\"/></PrometheusExporter>";
    TestHarness h;
    ASSERT_TRUE(h.AddPlugin("prometheus_exporter"));
    ASSERT_EQ(h.Start(), 1);
    EXPECT_NE(h.ExpectLog("prometheus-exporter: prometheus-exporter.xml: "
                          "Listen Port: \"abc\" is not a number from 1 to "
                          "65535; the exporter stays idle"),
              nullptr);
    EXPECT_EQ(Post(h, Document(1)), VZ_RESULT_DONE);
    EXPECT_EQ(h.Close(), VZH_OK);
  }
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  // This socket keeps listening until the end of the test, so the exporter finds the port in use
  // when it opens.
  ASSERT_EQ(listen(taken, 1), 0);
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
  // Replaces the free port chosen by SetUp, so that Configure writes the one already taken.
  port_ = ntohs(address.sin_port);
  Configure("");
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("prometheus_exporter"));
  ASSERT_EQ(h.Start(), 1);
  // Stops before the server library's own reason, which follows the port in the logged line.
  EXPECT_NE(h.ExpectLog(("prometheus-exporter: cannot listen on 127.0.0.1:" +
                         std::to_string(port_))
                            .c_str()),
            nullptr);
  EXPECT_EQ(Post(h, Document(1)), VZ_RESULT_DONE);
  EXPECT_EQ(h.Close(), VZH_OK);
  close(taken);
}

}  // namespace

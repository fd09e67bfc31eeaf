// A bounded soak: four plugins exchange events as fast as the core carries
// them, with keeps and releases, direct requests and sends to a supervisor
// that reads them, for VZ_SOAK_SECONDS (default 60 s, 15 s in sanitizer
// builds). Every posted event must reach every subscriber exactly once and
// in its producer's order, no block may be left at exit, and the core's
// resident memory must stay flat. The figures go to standard output and to
// soak_figures.txt beside the test binary. A longer run:
//   VZ_SOAK_SECONDS=600 build/tests/e2e/e2e_tests --gtest_filter='Soak*'
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultSeconds = 15;
#else
constexpr int kDefaultSeconds = 60;
#endif
constexpr int kPlugins = 4;
constexpr int kBurst = 200;   // sequenced posts per turn of a worker loop
constexpr int kWindow = 256;  // own events a producer may have in flight
constexpr long kGrowthLimitKib = 20 * 1024;

int SoakSeconds() {
  const char* text = std::getenv("VZ_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : kDefaultSeconds;
}

std::string PluginName(int i) { return "soak" + std::to_string(i) + ".so"; }
uint32_t PluginId(int i) { return 0x100 + static_cast<uint32_t>(i); }

std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", id);
  return text;
}

// Each plugin produces and subscribes: its worker posts numbered events,
// sends a numbered block and makes a direct request on every turn, and gives
// back the blocks it kept (every second one it receives); each direct
// request runs every plugin's Read on a carrier, which posts once more.
std::string PluginConfig(int i) {
  std::string config = "id " + HexId(PluginId(i)) + "\n";
  config += "worker 1\nreader 1\nevents 1\nquiet 1\nkeep 2 Write\n";
  config += "window " + std::to_string(kWindow) + "\n";
  config += "on Loop repeat " + std::to_string(kBurst) + " post seq=1 4 0\n";
  return config +
         "on Loop send seq=1\n"
         "on Loop direct stream=1 4 0 go\n"
         "on Loop release\n"
         "on Read post stream=1 8 0 carried\n"
         "on Close release\n";
}

// Counts what the core sends, per producer, checking that each producer's
// numbered blocks arrive in order and each once.
class SendTally {
 public:
  explicit SendTally(int fd) : thread_([this, fd] { Run(fd); }) {}
  ~SendTally() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After the core has exited (its end of the pipe is then closed).
  void Join() { thread_.join(); }

  struct Producer {
    long received = 0;
    long faults = 0;  // a number that did not follow the one before
    long last = 0;
  };
  std::map<std::string, Producer> producers;  // reader thread until joined

 private:
  void Run(int fd) {
    std::string record(70000, '\0');
    while (!stop_) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 100) < 0) return;
      if ((ready.revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = recv(fd, record.data(), record.size(), 0);
      if (n <= 0) return;
      Count(record.substr(0, static_cast<std::size_t>(n)));
    }
  }
  void Count(const std::string& text) {
    if (!StartsWith(text, "#seq ")) return;
    const std::size_t space = text.find(' ', 5);
    Producer& producer = producers[text.substr(5, space - 5)];
    const long number = std::stol(text.substr(space + 1));
    if (number != producer.last + 1) ++producer.faults;
    producer.last = number;
    ++producer.received;
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double MeanKib(const std::vector<long>& samples, std::size_t from,
               std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += samples[i];
  return sum / static_cast<double>(to - from);
}

// AddressSanitizer holds freed blocks back (256 MiB by default) before it
// reuses them; with a small quarantine the core's memory can level off.
std::string SmallQuarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
         ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
}

std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// To standard output, and to soak_figures.txt beside the test binary, where
// a CI script can show them although ctest keeps a passing test's output.
void Publish(const std::string& figures) {
  std::fputs(figures.c_str(), stdout);
  std::fflush(stdout);
  const std::string binary = std::filesystem::read_symlink("/proc/self/exe");
  std::ofstream(binary.substr(0, binary.rfind('/') + 1) + "soak_figures.txt")
      << figures;
}

void Report(const std::string& key, long long value) {
  ::testing::Test::RecordProperty(key, std::to_string(value));
}

TEST(Soak, EventsArriveOnceInOrderNothingLeaksMemoryStaysFlat) {
  const int seconds = SoakSeconds();
  CoreSandbox sandbox;
  for (int i = 0; i < kPlugins; ++i) {
    sandbox.AddProbe(PluginName(i), PluginConfig(i));
  }
  CoreProcess core(
      sandbox,
      {.terminal = true, .supervisorPipe = true, .env = {SmallQuarantine()}});
  ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
  SendTally tally(core.supervisor());
  ASSERT_TRUE(core.WaitForOutput("successfully started", kSoakWait));

  // Resident memory once a second for the whole run.
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::vector<long> samples;  // KiB
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(started + std::chrono::seconds(s));
    const long kib = ResidentKib(core.pid());
    ASSERT_GT(kib, 0) << "the core has gone\n" << core.Output();
    samples.push_back(kib);
  }
  ASSERT_TRUE(SendToCore(core.supervisor(), SupervisorPacket(8, 0)));
  ASSERT_EQ(core.WaitExit(kSoakWait), 0) << core.Errors();
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - started).count();
  tally.Join();

  // Every plugin's counts; sequenced events: what each producer posted, and
  // what each subscriber received from it.
  std::vector<std::vector<std::string>> logs;
  for (int i = 0; i < kPlugins; ++i) {
    logs.push_back(ProbeLog(sandbox, PluginName(i)));
    ASSERT_EQ(LinesStarting(logs[i], "counts").size(), 1u) << PluginName(i);
  }
  long posted = 0, carried = 0, sends = 0, directs = 0, reads = 0;
  long releases = 0, windowWaits = 0;
  for (int i = 0; i < kPlugins; ++i) {
    const long sequenced = CountOf(logs[i], "seq-posted");
    EXPECT_GT(sequenced, 0) << PluginName(i);
    posted += sequenced;
    carried += CountOf(logs[i], "post.0") - sequenced;
    sends += CountOf(logs[i], "seq-sent");
    directs += CountOf(logs[i], "direct.0");
    reads += CountOf(logs[i], "Read");
    releases += CountOf(logs[i], "release.0");
    windowWaits += CountOf(logs[i], "window-timeout");
  }
  long deliveries = 0;
  for (int to = 0; to < kPlugins; ++to) {
    EXPECT_EQ(CountOf(logs[to], "seq-fault"), 0) << PluginName(to);
    for (const std::string& line : LinesStarting(logs[to], "seq-fault"))
      ADD_FAILURE() << PluginName(to) << ": " << line;
    for (int from = 0; from < kPlugins; ++from) {
      EXPECT_EQ(CountOf(logs[to], "seq." + HexId(PluginId(from))),
                CountOf(logs[from], "seq-posted"))
          << PluginName(from) << " to " << PluginName(to);
    }
    EXPECT_EQ(CountOf(logs[to], "Write.0x4"), posted) << PluginName(to);
    EXPECT_EQ(CountOf(logs[to], "Write.0x8"), carried) << PluginName(to);
    deliveries +=
        CountOf(logs[to], "Write.0x4") + CountOf(logs[to], "Write.0x8");
  }

  // Numbered sends reached the supervisor once each and in order; those
  // still queued when the core stopped are dropped, never reordered.
  long received = 0;
  EXPECT_EQ(tally.producers.size(), static_cast<std::size_t>(kPlugins));
  for (int i = 0; i < kPlugins; ++i) {
    const SendTally::Producer& producer = tally.producers[HexId(PluginId(i))];
    EXPECT_EQ(producer.faults, 0) << PluginName(i);
    EXPECT_GT(producer.received, 0) << PluginName(i);
    EXPECT_LE(producer.received, CountOf(logs[i], "seq-sent")) << PluginName(i);
    received += producer.received;
  }

  const std::string output = core.Output();
  EXPECT_TRUE(LinesWith(output, "leaked").empty()) << output;
  EXPECT_TRUE(LinesWith(output, " returned ").empty()) << output;
  EXPECT_EQ(core.Errors(), "");

  // Resident memory after a warm-up of a sixth of the run: the mean of the
  // last third against that of the first.
  const std::size_t warm = samples.size() / 6;
  const std::size_t third = (samples.size() - warm) / 3;
  std::string trace;
  for (long kib : samples) trace += " " + std::to_string(kib);
  std::string figures = Format(
      "[ soak     ] %d s with %d plugins: %ld events posted (%.0f/s), "
      "%ld deliveries (%.0f/s), %ld carried events, %ld releases\n",
      seconds, kPlugins, posted, posted / elapsed, deliveries,
      deliveries / elapsed, carried, releases);
  figures += Format(
      "[ soak     ] %ld direct requests (%ld carrier reads), %ld sends "
      "(%ld received), %ld window time-outs\n",
      directs, reads, sends, received, windowWaits);
  figures += "[ soak     ] VmRSS KiB, once a second:" + trace + "\n";
  Report("seconds", seconds);
  Report("events_posted", posted);
  Report("deliveries", deliveries);
  Report("sends_received", received);
  if (third > 0) {
    const double first = MeanKib(samples, warm, warm + third);
    const double last =
        MeanKib(samples, samples.size() - third, samples.size());
    figures += Format(
        "[ soak     ] VmRSS mean after warm-up: first third %.0f KiB, "
        "last third %.0f KiB, growth %+.0f KiB\n",
        first, last, last - first);
    Report("rss_first_third_kib", static_cast<long long>(first));
    Report("rss_last_third_kib", static_cast<long long>(last));
    EXPECT_LT(last - first, kGrowthLimitKib);
  }
  Publish(figures);
}

}  // namespace
}  // namespace vz::vztest

// Direct requests against a reader slower than its requester, and carrier
// threads that cannot be started: a request that did not reach every
// matching reader is refused, and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/faults/fault_session.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// What one plugin may have inside its Read at once, and what the core and
// the two probes run besides: the main, I/O and worker threads, the reader
// thread, and what a sanitizer runtime adds.
constexpr long kCarriersPerReader = 64;
constexpr long kOwnThreads = 16;

long ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (StartsWith(line, "Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(DirectRequestBounds,
     ARequesterFasterThanItsReaderIsRefusedNotGivenThreads) {
  CoreSandbox sandbox;
  // The worker asks as fast as it can; each Read takes 200 ms. The requester
  // loads after its reader, so that its worker finds the reader listed.
  sandbox.AddProbe("z.so",
                   "id 0x10\nworker 1\nquiet 1\n"
                   "on Loop direct stream=1 4 0 request\n");
  sandbox.AddProbe("r.so",
                   "id 0x20\nreader 1\nquiet 1\nmask 3 0\n"
                   "on Read sleep 200\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(
      core.WaitForOutput("successfully started core version", kLongWait));
  std::vector<long> samples;
  const auto until = std::chrono::steady_clock::now() + milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    samples.push_back(ThreadsOf(core.pid()));
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Output();

  // A carrier's place is given back once its thread is joined, and the
  // kernel still counts a joined thread while it finishes its exit: when a
  // round of carriers ends together and the next starts at once, the count
  // may pass the bound for a moment by the threads still exiting. Most of
  // the time it holds; a thread per request would pass it by thousands.
  std::sort(samples.begin(), samples.end());
  ASSERT_FALSE(samples.empty());
  const long steady = samples[samples.size() * 9 / 10];
  const long most = samples.back();
  EXPECT_GT(most, kCarriersPerReader / 2);
  EXPECT_LE(steady, kCarriersPerReader + kOwnThreads);
  EXPECT_LE(most, 2 * kCarriersPerReader + kOwnThreads);
  const std::vector<std::string> requester = ProbeLog(sandbox, "z.so");
  EXPECT_GT(CountOf(requester, "direct.0"), 0) << requester.back();
  EXPECT_GT(CountOf(requester, "direct.1"), 1000) << requester.back();
  // Every Read that started ran before r's Close.
  EXPECT_LE(CountOf(ProbeLog(sandbox, "r.so"), "Read"),
            CountOf(requester, "direct.0"));
  // At most one line a second, each with its count.
  const std::vector<std::string> lines = LinesWith(
      core.Output(),
      "direct request from plugin z.so refused to plugin r.so: as "
      "many of its carriers are in its Read as one plugin may have (");
  EXPECT_GE(lines.size(), 1u) << core.Output();
  // Thousands refused in a run of a few seconds, however slow the build.
  EXPECT_LE(lines.size(), 10u) << core.Output();
  for (const std::string& line : lines) {
    EXPECT_EQ(ColourOf(line), kLevel50Colour) << line;
  }
}

TEST(DirectRequestBounds, ACarrierThatCannotBeStartedIsARefusalAndSaysWhy) {
  CoreSandbox sandbox;
  // Threads started by the main thread (the worker, the reader) start; the
  // carriers the worker asks for do not. The requester loads after its
  // reader, so that its worker finds the reader listed.
  sandbox.AddProbe("z.so",
                   "id 0x10\nworker 1\n"
                   "on Worker direct stream=1 4 0 request\n"
                   "on Worker direct stream=2 0x800 0 to-nobody\n");
  sandbox.AddProbe("r.so", "id 0x20\nreader 1\nmask 3 0\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output,
                    {.env = {"LD_PRELOAD=" + FaultShimPath(),
                             "VZ_FAULT_THREADS=off-main",
                             AsanOptions("verify_asan_link_order=0")}}),
            0)
      << output;

  // A request that matches no reader is done, as before.
  EXPECT_EQ(LinesStarting(ProbeLog(sandbox, "z.so"), "direct "),
            (std::vector<std::string>{"direct result=1", "direct result=0"}));
  EXPECT_TRUE(CallsOf(ProbeLog(sandbox, "r.so"), "Read").empty());
  const std::vector<std::string> lines = LinesWith(
      output,
      "direct request from plugin z.so refused to plugin r.so: no thread: ");
  ASSERT_EQ(lines.size(), 1u) << output;
  EXPECT_NE(lines[0].find("Resource temporarily unavailable"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace vz::vztest

// Plugins that keep posting, making direct requests, sending and logging
// while the core shuts down: from their worker loops and carriers up to
// their Close, from Close itself, and from their threads' last moments after
// it. The core stops, answers each call as a stopping core must, loses no
// event it took, frees every block and exits 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

constexpr int kBusy = 3;

// Busy plugins: counted, not recorded. They keep every second block and give
// back what they kept on each turn of their loop and at Close.
std::string BusyConfig(int i) {
  return "id " + std::to_string(0x100 + i) +
         "\nworker 1\nreader 1\nevents 1\nquiet 1\nkeep 2 Write\n"
         "on Loop post 4 0 busy\n"
         "on Loop direct stream=1 4 0 go\n"
         "on Loop send seq=1\n"
         "on Loop log 25 busy line\n"
         "on Loop release\n"
         "on Loop sleep 5\n"
         "on Read post stream=1 8 0 carried\n"
         "on Read send carried\n"
         "on Close release\n";
}

// The closer records each result: of the calls in its Close, and in its
// worker's and reader's last moments, after Close.
const char kCloserConfig[] =
    "id 0x200\nworker 1\nreader 1\nevents 1\n"
    "on Close post 4 0 from-close\n"
    "on Close direct stream=2 4 0 from-close\n"
    "on Close send from-close\n"
    "on Close log 25 closer in Close\n"
    "on WorkerEnd post 4 0 from-worker\n"
    "on WorkerEnd direct stream=3 4 0 from-worker\n"
    "on WorkerEnd send from-worker\n"
    "on WorkerEnd log 25 closer worker ending\n"
    "on ReaderEnd post 4 0 from-reader\n"
    "on ReaderEnd send from-reader\n"
    "on ReaderEnd log 25 closer reader ending\n";

// Reads what the core sends until it closes its end (or the reader is
// destroyed).
class SupervisorReader {
 public:
  explicit SupervisorReader(int fd)
      : thread_([this, fd] {
          std::string record(70000, '\0');
          while (!stop_) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 100) < 0) return;
            if ((ready.revents & (POLLIN | POLLHUP)) == 0) continue;
            const ssize_t n = recv(fd, record.data(), record.size(), 0);
            if (n <= 0) return;
            records_.emplace_back(record.data(), static_cast<std::size_t>(n));
          }
        }) {}
  ~SupervisorReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After the core has exited.
  std::vector<std::string> Join() {
    thread_.join();
    return records_;
  }

 private:
  std::vector<std::string> records_;  // reader thread until joined
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The numbers of each producer's sequenced sends, in arrival order.
std::map<std::string, std::vector<long>> SequencedSends(
    const std::vector<std::string>& records) {
  std::map<std::string, std::vector<long>> numbers;
  for (const std::string& record : records) {
    if (!StartsWith(record, "#seq ")) continue;
    const std::size_t space = record.find(' ', 5);
    numbers[record.substr(5, space - 5)].push_back(
        std::stol(record.substr(space + 1)));
  }
  return numbers;
}

struct Stop {
  const char* name;
  bool supervisor;  // stopped by the supervisor's packet, else by SIGTERM
};

class MisbehaveShutdown : public ::testing::TestWithParam<Stop> {};

TEST_P(MisbehaveShutdown, CallsDuringShutDownAreAnsweredAndNothingIsLost) {
  const Stop stop = GetParam();
  CoreSandbox sandbox;
  for (int i = 0; i < kBusy; ++i) {
    sandbox.AddProbe("busy" + std::to_string(i) + ".so", BusyConfig(i));
  }
  sandbox.AddProbe("closer.so", kCloserConfig);
  CoreProcess core(sandbox,
                   {.terminal = true, .supervisorPipe = stop.supervisor});
  std::unique_ptr<SupervisorReader> reader;
  if (stop.supervisor) {
    ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
    reader = std::make_unique<SupervisorReader>(core.supervisor());
  }
  ASSERT_TRUE(core.WaitForOutput("successfully started", kSlowWait));
  // The stop comes in the middle of the busy plugins' work.
  ASSERT_TRUE(core.WaitForOutput("busy line", kSlowWait));
  std::this_thread::sleep_for(milliseconds(200));
  if (stop.supervisor) {
    ASSERT_TRUE(SendToCore(core.supervisor(), SupervisorPacket(8, 0)));
    ASSERT_EQ(core.WaitExit(kSlowWait), 0) << core.Errors();
  } else {
    ASSERT_EQ(core.Stop(kSlowWait), 0) << core.Errors();
  }
  const std::string output = core.Output();

  // A stopping core refuses events, still carries out direct requests and
  // takes sends while its pipe is open and it still writes; lines are
  // printed but not queued. Sends are told apart below.
  const std::vector<std::string> closer = ProbeLog(sandbox, "closer.so");
  std::vector<std::string> results;
  std::vector<std::string> sends;
  for (const std::string& line : closer) {
    if (line.find(" result=") == std::string::npos) continue;
    if (StartsWith(line, "send ")) {
      sends.push_back(line);
      results.push_back("send result=?");
    } else {
      results.push_back(line);
    }
  }
  const std::vector<std::string> once = {"post result=1", "direct result=0",
                                         "send result=?", "log result=1"};
  std::vector<std::string> expected;
  for (int phase = 0; phase < 2; ++phase) {
    expected.insert(expected.end(), once.begin(), once.end());
  }
  expected.insert(expected.end(),
                  {"post result=1", "send result=?", "log result=1"});
  // The worker's and the reader's last moments may come in either order.
  EXPECT_EQ(results.size(), expected.size());
  std::sort(results.begin(), results.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(results, expected);
  // Close's send comes first. With the pipe it is taken; the threads' last
  // moments race the core's stop of writing, so each of theirs is taken or
  // refused, all for one reason: the first refusal is logged and the others
  // counted in one line at the end; what was taken goes out (below).
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0], stop.supervisor ? "send result=0" : "send result=1");
  const std::size_t refused =
      std::count(sends.begin(), sends.end(), "send result=1");
  EXPECT_EQ(LinesWith(output, "from module 00000200 refused: ").size(),
            refused > 0 ? 1u : 0u)
      << output;
  if (refused > 1) {
    EXPECT_EQ(LinesWith(output, "ipc send: ").size() -
                  LinesWith(output, "never written").size(),
              1u)
        << output;
  }
  if (!stop.supervisor) {
    EXPECT_EQ(refused, 3u);
  }
  for (const char* text :
       {"closer in Close", "closer worker ending", "closer reader ending"}) {
    EXPECT_EQ(LinesWith(output, " closer\x1b[0m " + std::string(text)).size(),
              1u)
        << text;
  }

  // Every event the core took reached every subscriber once, up to the end.
  long accepted = 0;
  for (int i = 0; i < kBusy; ++i) {
    const std::vector<std::string> log =
        ProbeLog(sandbox, "busy" + std::to_string(i) + ".so");
    ASSERT_EQ(LinesStarting(log, "counts").size(), 1u) << i;
    accepted += CountOf(log, "post.0");
    EXPECT_EQ(CountOf(log, "send.0") + CountOf(log, "send.1"),
              CountOf(log, stop.supervisor ? "send.0" : "send.1"))
        << i;
  }
  EXPECT_GT(accepted, 0);
  for (int i = 0; i < kBusy; ++i) {
    const std::vector<std::string> log =
        ProbeLog(sandbox, "busy" + std::to_string(i) + ".so");
    EXPECT_EQ(CountOf(log, "Write.0x4") + CountOf(log, "Write.0x8"), accepted)
        << i;
  }
  EXPECT_EQ(static_cast<long>(CallsOf(closer, "Write").size()), accepted);

  // What reached the supervisor came once each and in order: every
  // producer's numbered sends from 1 on, without a gap.
  if (reader) {
    const std::vector<std::string> records = reader->Join();
    std::vector<std::string> fromCloser;
    for (const std::string& record : records) {
      if (StartsWith(record, "from-")) fromCloser.push_back(record);
    }
    EXPECT_EQ(fromCloser.size(), 3 - refused);
    EXPECT_EQ(std::count(fromCloser.begin(), fromCloser.end(), "from-close"),
              1);
    const auto sends = SequencedSends(records);
    EXPECT_EQ(sends.size(), static_cast<std::size_t>(kBusy));
    for (const auto& [id, numbers] : sends) {
      for (std::size_t k = 0; k < numbers.size(); ++k) {
        ASSERT_EQ(numbers[k], static_cast<long>(k + 1)) << id;
      }
      const int i = std::stoi(id, nullptr, 16) - 0x100;
      const std::vector<std::string> log =
          ProbeLog(sandbox, "busy" + std::to_string(i) + ".so");
      EXPECT_LE(static_cast<long>(numbers.size()), CountOf(log, "seq-sent"));
    }
  }

  for (const char* name : {"busy0.so", "busy1.so", "busy2.so", "closer.so"}) {
    EXPECT_EQ(CallsOf(ProbeLog(sandbox, name), "Unload").size(), 1u) << name;
  }
  EXPECT_TRUE(LinesWith(output, "leaked").empty()) << output;
  EXPECT_TRUE(LinesWith(output, " returned ").empty());
  EXPECT_EQ(core.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(StopWays, MisbehaveShutdown,
                         ::testing::Values(Stop{"StopPacket", true},
                                           Stop{"Signal", false}),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vz::vztest

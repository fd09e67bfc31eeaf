#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vz;

namespace {

using std::chrono::milliseconds;

// The lines the monitor logs, from the I/O thread.
std::mutex linesLock;
std::vector<std::string> lines;

class RecordingSink : public LogSink {
 public:
  void Write(uint32_t, int32_t, const char* text) override {
    std::lock_guard<std::mutex> lock(linesLock);
    lines.emplace_back(text);
  }
};

std::vector<std::string> LinesWith(const std::string& text) {
  std::lock_guard<std::mutex> lock(linesLock);
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

bool WaitForLine(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  while (LinesWith(text).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

int64_t SixSecondsAgo() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() -
         6'000'000'000;
}

// A monitor on an I/O service that a thread of its own runs, kept in work
// by a guard as the core keeps it.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    std::lock_guard<std::mutex> lock(linesLock);
    lines.clear();
  }

  void MakeMonitor() {
    monitor.emplace(
        io, watch,
        [this](bool throttling) {
          std::lock_guard<std::mutex> lock(linesLock);
          statuses.push_back(throttling);
        },
        [this](bool) {
          std::lock_guard<std::mutex> lock(linesLock);
          ++heapChecks;
        },
        logger);
    ioThread = std::thread([this] {
      ScopedThreadRole ioRole(ioThreadRole);
      io.run();
    });
  }

  void TearDown() override {
    io.stop();
    if (ioThread.joinable()) ioThread.join();
    monitor.reset();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      io.get_executor()};
  CallWatch watch;
  RecordingSink sink;
  Logger logger{sink};
  std::vector<bool> statuses;  // guarded by linesLock
  int heapChecks = 0;          // guarded by linesLock
  std::optional<Monitor> monitor;
  std::thread ioThread;
};

TEST_F(MonitorTest, ReportsAStalledCallOnceAndNothingAfterTheCancel) {
  ScopedThreadRole mainRole(mainThreadRole);
  MakeMonitor();
  watch.Begin("slow.so", "Write", SixSecondsAgo());
  monitor->Start(false);
  ASSERT_TRUE(WaitForLine("has been running"));
  // Several more ticks see the same call.
  std::this_thread::sleep_for(milliseconds(350));
  const std::vector<std::string> reported = LinesWith("has been running");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "plugin slow.so Write has been running for 6 seconds");

  monitor->Cancel();
  CallWatch::Call ended;
  EXPECT_TRUE(watch.End(ended));
  watch.Begin("late.so", "Write", SixSecondsAgo());
  std::this_thread::sleep_for(milliseconds(350));
  EXPECT_TRUE(LinesWith("late.so").empty());
}

TEST_F(MonitorTest, NoTickFollowsACancelRightAfterTheStart) {
  ScopedThreadRole mainRole(mainThreadRole);
  MakeMonitor();
  // The first tick is due at once.
  std::this_thread::sleep_for(milliseconds(150));
  watch.Begin("slow.so", "Write", SixSecondsAgo());
  monitor->Start(true);
  monitor->Cancel();
  // A tick may have run between the two calls (the I/O thread does not wait
  // for the main one); none may run once the cancel has returned.
  const std::size_t reportedAtCancel = LinesWith("has been running").size();
  std::size_t statusesAtCancel = 0;
  {
    std::lock_guard<std::mutex> lock(linesLock);
    statusesAtCancel = statuses.size();
  }
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(LinesWith("has been running").size(), reportedAtCancel);
  std::lock_guard<std::mutex> lock(linesLock);
  EXPECT_EQ(statuses.size(), statusesAtCancel);
}

// The I/O thread may be inside a plugin call at the stop: the cancel does
// not wait for it, and no tick runs after it all the same.
TEST_F(MonitorTest, ACancelDoesNotWaitForABusyIoThread) {
  ScopedThreadRole mainRole(mainThreadRole);
  MakeMonitor();
  monitor->Start(false);
  std::this_thread::sleep_for(milliseconds(150));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  boost::asio::post(io, [&busy, released] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  // A cancel that waited for the I/O thread would wait for this.
  std::thread releaser([&release] {
    std::this_thread::sleep_for(milliseconds(2000));
    release.set_value();
  });
  const auto started = std::chrono::steady_clock::now();
  monitor->Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
  watch.Begin("late.so", "Write", SixSecondsAgo());
  releaser.join();
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_TRUE(LinesWith("late.so").empty());
}

// The first tick publishes the memory status only while throttling is
// enabled; with it disabled the heap is never looked at.
TEST_F(MonitorTest, PublishesTheFirstMemoryStatusOnlyWhenEnabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    TearDown();
    {
      std::lock_guard<std::mutex> lock(linesLock);
      lines.clear();
      statuses.clear();
      heapChecks = 0;
    }
    io.restart();
    ScopedThreadRole mainRole(mainThreadRole);
    MakeMonitor();
    CallWatch::Call ended;
    watch.End(ended);
    watch.Begin("marker.so", "Write", SixSecondsAgo());
    monitor->Start(enabled);
    // The stall line shows that the first tick has run.
    ASSERT_TRUE(WaitForLine("marker.so"));
    monitor->Cancel();
    std::lock_guard<std::mutex> lock(linesLock);
    EXPECT_EQ(statuses,
              enabled ? std::vector<bool>{false} : std::vector<bool>{});
    if (!enabled) {
      EXPECT_EQ(heapChecks, 0);
    }
  }
}

}  // namespace

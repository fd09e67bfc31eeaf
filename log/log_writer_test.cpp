#include "log/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace vz;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A pipe standing in for a console that nobody reads until the test says.
class UnreadPipe {
 public:
  UnreadPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~UnreadPipe() {
    close(read_);
    if (write_ >= 0) close(write_);
  }
  int writeEnd() const { return write_; }
  // Reads everything until `last` shows or `timeout` passes.
  std::string ReadUntil(const std::string& last, milliseconds timeout) {
    fcntl(read_, F_SETFL, O_NONBLOCK);
    std::string text;
    const auto deadline = steady_clock::now() + timeout;
    char buffer[65536];
    while (text.find(last) == std::string::npos &&
           steady_clock::now() < deadline) {
      const ssize_t n = read(read_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    return text;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Long enough that the pipe, the writer's batch and the queue together hold
// fewer than a test adds.
std::string Numbered(int n) {
  std::string line = "line " + std::to_string(n) + " ";
  line.resize(99, '.');
  return line + "\n";
}

TEST(LogWriter, KeepsTheOrderDropsBeyondItsBoundAndSaysHowMany) {
  constexpr int kLines = 3 * LogWriter::kQueuedLines;
  UnreadPipe console;
  LogWriter writer(console.writeEnd(), false);
  long refused = 0;
  for (int i = 0; i < kLines; ++i) {
    if (!writer.Add(Numbered(i), false, "")) ++refused;
  }
  // The pipe holds far fewer than the queue: some were dropped, at once.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(writer.dropped(), static_cast<uint64_t>(refused));

  // Read until every line is printed or counted. The writer may have
  // taken batches while lines were added, and dropped more than once.
  const std::string kDropped = " log lines dropped: ";
  std::string pending;
  int printed = 0, last = -1;
  long dropped = 0, dropLines = 0;
  const auto deadline = steady_clock::now() + milliseconds(10000);
  while (printed + dropped < kLines && steady_clock::now() < deadline) {
    pending += console.ReadUntil("\n", milliseconds(100));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const std::size_t at = line.find(kDropped);
      if (at == std::string::npos) {
        // What was added, in order, every line whole.
        ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
        const int n = std::stoi(line.substr(5, line.find(' ', 5) - 5));
        ASSERT_GT(n, last) << line;
        ASSERT_EQ(line + "\n", Numbered(n));
        last = n;
        ++printed;
        continue;
      }
      ++dropLines;
      EXPECT_EQ(line.substr(9, 7), "core   ") << line;
      EXPECT_EQ(line.substr(at + kDropped.size()),
                "the console or syslog did not take them in time");
      dropped += std::stol(line.substr(16, at - 16));
    }
  }
  EXPECT_EQ(printed + dropped, kLines);
  EXPECT_EQ(dropped, refused);
  EXPECT_GE(dropLines, 1);
  // Once the output moves, lines are taken again.
  EXPECT_TRUE(writer.Add("after\n", false, ""));
  EXPECT_NE(console.ReadUntil("after\n", milliseconds(10000)), "");
  EXPECT_TRUE(writer.Flush(milliseconds(10000)));
}

TEST(LogWriter, AStuckOutputHoldsUpTheEndNoLongerThanItsWait) {
  UnreadPipe console;
  auto writer = std::make_unique<LogWriter>(console.writeEnd(), true);
  const std::string line(1000, 'x');
  for (int i = 0; i < 1000; ++i) writer->Add(line + "\n", false, "");
  EXPECT_FALSE(writer->Flush(milliseconds(100)));
  const auto start = steady_clock::now();
  writer.reset();  // the writer's thread is left blocked in its write
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, LogWriter::kFlushWait - milliseconds(50));
  EXPECT_LT(took, LogWriter::kFlushWait + milliseconds(3000));
  // Its write then ends, and so does the thread, with nothing to report.
  console.ReadUntil("never", milliseconds(300));
}

}  // namespace

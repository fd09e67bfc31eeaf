// console's tests on the plugin test kit. The console prints what it gets on
// standard output, which the test sends to a file and reads back.
#include <unistd.h>
#include <vuzozor/testkit_gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using vuzozor::testkit::TestHarness;

// Standard output goes to a file for the object's life.
class StdoutFile {
 public:
  StdoutFile() : file_(std::tmpfile()), saved_(dup(1)) {
    std::fflush(stdout);
    dup2(fileno(file_), 1);
  }
  ~StdoutFile() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(stdout);
    std::string text;
    char buffer[4096];
    std::size_t n;
    for (off_t at = 0;
         (n = pread(fileno(file_), buffer, sizeof buffer, at)) > 0;
         at += static_cast<off_t>(n)) {
      text.append(buffer, n);
    }
    return text;
  }
  // Whether `line` is printed within three seconds.
  bool Shows(const std::string& line) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (Text().find(line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "not printed: " << line << "\nprinted:\n" << Text();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::FILE* const file_;
  const int saved_;
};

TEST(Console, SummarisesTheReportAndTheSettingsItGetsAtTheStart) {
  StdoutFile out;
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("console"));
  ASSERT_TRUE(h.AddPlugin("heartbeat"));
  ASSERT_EQ(h.Start(), 2);
  EXPECT_TRUE(out.Shows(
      "console: report: 2 plugins loaded (console.so, heartbeat.so), 0 "
      "failed, supervisor rodere " VZ_KIT_VERSION));
  EXPECT_TRUE(out.Shows("console: settings: Trellane " VZ_KIT_VERSION
                        ", memory "
                        "throttling on"));
  ASSERT_EQ(h.PushConfig("<kDVR><Memory ID=\"-2147483648\" Throttling=\"0\"/>"
                         "<Product Family=\"Other\" Version=\"2\"/></kDVR>"),
            VZ_RESULT_DONE);
  EXPECT_TRUE(out.Shows("console: settings: Other 2, memory throttling off"));
}

TEST(Console, PrintsTheLogLinesEventsAndMemoryStatusItSubscribesTo) {
  StdoutFile out;
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("console"));
  ASSERT_TRUE(h.AddPlugin("heartbeat"));
  ASSERT_EQ(h.Start(), 2);
  // Another plugin's log line and event, named from the report.
  EXPECT_TRUE(
      out.Shows("console: log from heartbeat at level 25: heartbeat 1"));
  EXPECT_TRUE(out.Shows(
      "console: event from heartbeat (kind 0x004, class 0x00000100): beat 1"));
  // From a source the report does not name; a class it does not take.
  ASSERT_EQ(h.Push(VZ_KIND_3, 0x100, "hi"), VZ_RESULT_DONE);
  ASSERT_EQ(h.Push(VZ_KIND_3, 0x200, "unseen"), VZ_RESULT_DONE);
  EXPECT_TRUE(out.Shows(
      "console: event from 0x7FF00000 (kind 0x004, class 0x00000100): hi"));
  ASSERT_EQ(h.PushDocument(VZ_KIND_3,
                           "<kDVR><Memory ID=\"-2147483648\" Throttling=\"1\" "
                           "Time=\"3661\"/></kDVR>"),
            VZ_RESULT_DONE);
  EXPECT_TRUE(out.Shows("console: memory: throttling video at 01:01:01 UTC"));
  EXPECT_EQ(h.Close(), VZH_OK);
  // Two documents at the start and the memory status; beat 1 and "hi".
  const std::string text = out.Text();
  EXPECT_EQ(text.find("unseen"), std::string::npos);
  EXPECT_NE(text.find("console: closed after "), std::string::npos) << text;
  EXPECT_NE(text.find(" and 3 documents\n"), std::string::npos) << text;
}

}  // namespace

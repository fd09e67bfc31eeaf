// The crash handlers in a child process of the test's, their syslog socket
// one the test binds: the first line of each kind of report, its syslog
// form, and the signal the child dies of.
#include "crash/crash_reporter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_label.h"
#include "base/thread_role.h"
#include "log/logger.h"
#include "log/recording_log_sink.h"

using namespace vz;

namespace {

volatile int* volatile nowhere = nullptr;
volatile int zero = 0;
volatile int seven = 7;
volatile int quotient = 0;

// The faults themselves, which UndefinedBehaviorSanitizer would otherwise
// stop before they happen.
#define VZ_FAULTS __attribute__((noinline, no_sanitize("undefined")))
VZ_FAULTS void StoreToNull() { *nowhere = 1; }
VZ_FAULTS void DivideByZero() { quotient = seven / zero; }

struct Case {
  const char* name;
  void (*crash)();
  int signal;
  const char* firstLine;  // after "<26>Mmm dd hh:mm:ss crashtest[pid]: "
};

const Case kCases[] = {
    {"NullStore", StoreToNull, SIGSEGV,
     "crash: signal SIGSEGV (SEGV_MAPERR, fault address 0x0) on the test "
     "thread; the address 0x"},
    {"DivideByZero", DivideByZero, SIGFPE,
     "crash: signal SIGFPE (FPE_INTDIV, fault address 0x"},
    {"Abort", [] { std::abort(); }, SIGABRT,
     "crash: signal SIGABRT (SI_TKILL, sent by pid "},
    {"SentSignal", [] { kill(getpid(), SIGBUS); }, SIGBUS,
     "crash: signal SIGBUS (SI_USER, sent by pid "},
    {"UnnamedThread", [] { std::thread(StoreToNull).join(); }, SIGSEGV,
     "crash: signal SIGSEGV (SEGV_MAPERR, fault address 0x0) on an "
     "unnamed thread;"},
    {"TerminateWithoutException", [] { std::terminate(); }, SIGABRT,
     "crash: std::terminate on the test thread without an active exception"},
    {"UncaughtOnThread",
     [] {
       std::thread([] {
         throw std::logic_error("nobody catches this");
       }).join();
     },
     SIGABRT,
     "crash: std::terminate on an unnamed thread with an exception of type "
     "std::logic_error: nobody catches this"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CrashReporterTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vzcrash.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/log";
    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(log_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(bind(log_, reinterpret_cast<sockaddr*>(&address), sizeof address),
              0)
        << std::strerror(errno);
  }
  void TearDown() override {
    if (log_ >= 0) close(log_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  // Runs `crash` in a child with a reporter installed; its exit status.
  int RunChild(void (*crash)()) {
    const pid_t child = fork();
    if (child == 0) {
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      ScopedThreadRole main(mainThreadRole);
      ScopedThreadLabel label("test thread");
      RecordingLogSink sink;
      Logger logger(sink);
      CrashReporter reporter(
          logger,
          {.console = -1, .syslogPath = path_, .programName = "crashtest"});
      reporter.Install();
      crash();
      _exit(99);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
  }

  // The datagrams the child sent.
  std::vector<std::string> Received() {
    std::vector<std::string> lines;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(log_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      lines.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return lines;
  }

  std::string dir_, path_;
  int log_ = -1;
};

TEST_P(CrashReporterTest, ReportsToSyslogThenDiesOfTheSignal) {
  const Case& c = GetParam();
  const int status = RunChild(c.crash);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);

  const std::vector<std::string> lines = Received();
  ASSERT_FALSE(lines.empty());
  // "<26>Jan  2 15:44:10 crashtest[123]: crash: ..."
  const std::string& first = lines[0];
  EXPECT_EQ(first.rfind("<26>", 0), 0u) << first;
  const std::size_t tag = first.find(" crashtest[");
  ASSERT_EQ(tag, 19u) << first;
  const std::size_t text = first.find("]: ", tag);
  ASSERT_NE(text, std::string::npos) << first;
  EXPECT_EQ(first.compare(text + 3, std::strlen(c.firstLine), c.firstLine), 0)
      << first;

  std::size_t reports = 0, frames = 0;
  for (const std::string& line : lines) {
    const std::string message = line.substr(line.find("]: ") + 3);
    EXPECT_EQ(message.rfind("crash: ", 0), 0u) << line;
    if (message.rfind("crash: signal", 0) == 0 ||
        message.rfind("crash: std::terminate", 0) == 0) {
      ++reports;
    }
    if (message.rfind("crash: #", 0) == 0) ++frames;
  }
  // The abort that ends a terminate report makes no second one.
  EXPECT_EQ(reports, 1u);
  EXPECT_GE(frames, 2u);
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashReporterTest,
                         ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(CrashReporterNoSyslogTest, AMissingSocketStillEndsInTheSignal) {
  const pid_t child = fork();
  if (child == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    ScopedThreadRole main(mainThreadRole);
    RecordingLogSink sink;
    Logger logger(sink);
    CrashReporter reporter(logger,
                           {.console = -1, .syslogPath = "/nonexistent/log"});
    reporter.Install();
    StoreToNull();
    _exit(99);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

}  // namespace

// The child that the tests and the benchmark start: its exit statuses, its
// stop, and the capture of what it writes.
#include "testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "testing/output_capture.h"

namespace vz::vztest {
namespace {

LaunchOptions Shell(const std::string& script) {
  LaunchOptions options;
  options.binary = "/bin/sh";
  options.args = {"-c", script};
  options.workDir = "/";
  return options;
}

TEST(ChildProcess, ExitStatuses) {
  struct Case {
    const char* what;
    LaunchOptions options;
    int status;
  };
  LaunchOptions missingBinary = Shell("exit 0");
  missingBinary.binary = "/nonexistent/vuzozor";
  LaunchOptions missingDir = Shell("exit 0");
  missingDir.workDir = "/nonexistent";
  const Case cases[] = {
      {"exit", Shell("exit 3"), 3},
      {"killed", Shell("kill -KILL $$"), 128 + SIGKILL},
      {"no binary", missingBinary, 127},
      {"no working directory", missingDir, 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child(c.options);
    EXPECT_EQ(child.WaitExit(kStepWait), c.status);
    EXPECT_GE(child.exitedAt(), child.spawnedAt());
    // Reaped once: later waits give the same status at once.
    EXPECT_EQ(child.WaitExit(milliseconds(0)), c.status);
  }
}

// A child that gave SIGTERM its default action back must not get it again
// while it finishes its exit: that would kill it.
TEST(ChildProcess, StopDoesNotResendASignalNoLongerCaught) {
  ChildProcess child(
      Shell("trap 'trap - TERM; sleep 3; exit 0' TERM; "
            "while :; do sleep 0.05; done"));
  // Until the trap is set, a SIGTERM would end the shell at once.
  for (int i = 0; i < 200 && !CatchesSignal(child.pid(), SIGTERM); ++i) {
    SleepMs(10);
  }
  ASSERT_TRUE(CatchesSignal(child.pid(), SIGTERM));
  EXPECT_EQ(child.Stop(kStepWait, true), 0);
}

// A signal the child lost (as ThreadSanitizer's runtime may) is sent again
// while the child still catches it.
TEST(ChildProcess, StopResendsWhileTheSignalIsCaught) {
  ChildProcess child(
      Shell("n=0; trap 'n=$((n+1)); [ $n -ge 2 ] && exit 0' TERM; "
            "while :; do sleep 0.05; done"));
  for (int i = 0; i < 200 && !CatchesSignal(child.pid(), SIGTERM); ++i) {
    SleepMs(10);
  }
  EXPECT_EQ(child.Stop(kStepWait, true), 0);
}

TEST(OutputCapture, KeepsEverythingAndNotesTheMarkAcrossReads) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  LaunchOptions options =
      Shell("printf 'one successf'; sleep 0.2; printf 'ully started two'");
  options.stdoutFd = fds[1];
  ChildProcess child(options);
  close(fds[1]);
  OutputCapture capture;
  capture.Start(fds[0], "successfully started");
  EXPECT_TRUE(capture.WaitFor("two", kStepWait, 4));
  EXPECT_FALSE(capture.WaitFor("one", milliseconds(0), 4));
  EXPECT_EQ(child.WaitExit(kStepWait), 0);
  capture.Join();
  EXPECT_EQ(capture.Text(), "one successfully started two");
  EXPECT_GT(capture.markSeenAt(), child.spawnedAt());
  EXPECT_LE(capture.markSeenAt(), child.exitedAt());
}

}  // namespace
}  // namespace vz::vztest

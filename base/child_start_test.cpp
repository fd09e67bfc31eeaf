// What a started child is handed down, and what it says when it cannot start.
#include "base/child_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace vz;

namespace {

// Waits for `pid` and returns its exit status, or -1 when it did not exit.
int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

// A descriptor inherited without FD_CLOEXEC stays out of the child unless it
// is the one kept, which is handed down even though it closes on exec; the
// signal mask starts empty.
TEST(StartChild, HandsDownOnlyTheKeptDescriptorWithNoSignalBlocked) {
  int stray[2];
  int kept[2];
  ASSERT_EQ(pipe(stray), 0);
  ASSERT_EQ(pipe2(kept, O_CLOEXEC), 0);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  const std::string script =
      "[ ! -e /proc/self/fd/" + std::to_string(stray[0]) + " ] && [ -e " +
      "/proc/self/fd/" + std::to_string(kept[1]) +
      " ] && grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status";
  ChildSetup setup;
  setup.closeInherited = true;
  setup.keepFd = kept[1];
  const pid_t pid = StartChild(
      setup,
      [&script] {
        execl("/bin/sh", "sh", "-c", script.c_str(),
              static_cast<char*>(nullptr));
      },
      [](const char*, int) {});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitStatus(pid), 0) << script;
  for (int fd : {stray[0], stray[1], kept[0], kept[1]}) close(fd);
}

// The child says which step failed, with its errno, before the status that
// tells a setup failure from a failed exec.
TEST(StartChild, AFailedStepIsReportedFromTheChild) {
  struct Case {
    const char* what;
    const char* workDir;
    const char* program;
    int status;
    const char* report;
  };
  const Case cases[] = {
      {"no working directory", "/nonexistent", "/bin/true", kChildSetupFailed,
       "chdir: No such file or directory"},
      {"no program", "/", "/nonexistent/program", kChildExecFailed,
       "exec: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ChildSetup setup;
    setup.workDir = c.workDir;
    const int out = report[1];
    const pid_t pid = StartChild(
        setup,
        [&c] { execl(c.program, c.program, static_cast<char*>(nullptr)); },
        [out](const char* step, int error) {
          dprintf(out, "%s: %s", step, std::strerror(error));
        });
    close(report[1]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitStatus(pid), c.status);
    EXPECT_EQ(ReadAll(report[0]), c.report);
    close(report[0]);
  }
}

}  // namespace

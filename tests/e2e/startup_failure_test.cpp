// A core that cannot have what it needs for itself, descriptors or a thread:
// one level-100 line with the reason, exit status 2, no abort, and the
// operator's core.xml as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/faults/fault_session.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

const char kStarted[] = "successfully started core version";
// An operator's core.xml, laid out as no save of the core would.
const char kOperatorCoreXml[] =
    "<?xml ?>\n<kDVR Delta=\"0\">\n  <Memory ID=\"-2147483648\" "
    "Throttling=\"0\" />\n</kDVR>\n<!-- kept by hand -->\n";

// A start that failed: the reason on a red (level 100) console line, the
// entry point's line on standard error, no plugin called, core.xml kept.
void ExpectCleanFailure(CoreProcess& core, const CoreSandbox& sandbox,
                        const std::string& reason) {
  const std::vector<std::string> lines = LinesWith(core.Output(), reason);
  ASSERT_EQ(lines.size(), 1u) << core.Output();
  EXPECT_EQ(lines[0].rfind("\x1b[31m", 0), 0u) << lines[0];
  EXPECT_EQ(core.Errors(), "failed to initialize core\n");
  EXPECT_TRUE(ProbeLog(sandbox, "probe.so").empty());
  EXPECT_EQ(sandbox.ReadFile(sandbox.workDir() + "/core.xml"),
            kOperatorCoreXml);
}

// The descriptor limit from very few up to plenty: the I/O service, the
// signal watch or something later runs out. Each start either fails
// cleanly or runs and stops cleanly.
TEST(StartUpFailure, TooFewDescriptorsFailCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their "
                  "own to check a call; DeniedResourcesFailCleanly stands in";
#endif
  int failed = 0;
  for (int limit : {4, 5, 6, 7, 8, 9, 10, 12, 64}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    CoreSandbox sandbox;
    sandbox.AddProbe("probe.so", "id 0x10000\n");
    sandbox.WriteFile(sandbox.workDir() + "/core.xml", kOperatorCoreXml);
    CoreProcess core(
        sandbox,
        {.terminal = true,
         .args = {"-c", "ulimit -n " + std::to_string(limit) + "; exec \"$0\"",
                  sandbox.binary()},
         .binary = "/bin/sh"});
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (status == -1 && !core.WaitForOutput(kStarted, milliseconds(20))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << core.Output();
      status = core.WaitExit(milliseconds(0));
    }
    if (status == -1) {
      EXPECT_EQ(core.Stop(), 0);
      continue;
    }
    // Descriptors this test inherited take room too: the loader itself may
    // find none for the core's libraries.
    if (status == 127 && core.Errors().find("error while loading shared "
                                            "libraries") != std::string::npos) {
      continue;
    }
    ASSERT_EQ(status, 2) << core.Output() << core.Errors();
    ExpectCleanFailure(core, sandbox, "Too many open files");
    ++failed;
  }
  EXPECT_GT(failed, 0) << "no limit was low enough";
}

// Each resource the core needs for itself denied from its first request on
// (the preloaded resource shim): the I/O service's epoll instance, built
// with the core; the signal watch's eventfd (the I/O service falls back to a
// pipe without one); the I/O thread, the first thread the core starts.
TEST(StartUpFailure, DeniedResourcesFailCleanly) {
  const struct {
    const char* resource;
    const char* line;
  } cases[] = {
      {"epoll_create1", "failed to build the core: epoll: Too many open files"},
      {"eventfd", "cannot watch for signals: eventfd: Too many open files"},
      {"pthread_create",
       "failed to start the I/O thread: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    CoreSandbox sandbox;
    sandbox.AddProbe("probe.so", "id 0x10000\n");
    sandbox.WriteFile(sandbox.workDir() + "/core.xml", kOperatorCoreXml);
    CoreProcess core(
        sandbox,
        {.terminal = true,
         .env = {"LD_PRELOAD=" + std::string(VZ_TEST_RESOURCE_SHIM),
                 std::string("VZ_FAULT_RESOURCE=") + c.resource,
                 "VZ_FAULT_FROM=1", AsanOptions("verify_asan_link_order=0")}});
    ASSERT_EQ(core.WaitExit(kLongWait), 2) << core.Output() << core.Errors();
    ExpectCleanFailure(core, sandbox, c.line);
  }
}

}  // namespace
}  // namespace vz::vztest

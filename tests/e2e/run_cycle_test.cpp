// The process as a whole: command line, start, stop.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/e2e/core_process.h"

namespace vztest {
namespace {

TEST(RunCycle, StartsAndStopsOnEachStopSignal) {
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) {
    CoreSandbox sandbox;
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version 19.09.1.0",
                                   milliseconds(10000)));
    core.Signal(signal);
    EXPECT_EQ(core.WaitExit(milliseconds(10000)), 0) << "signal " << signal;
    EXPECT_NE(core.Output().find("stopping core version 19.09.1.0..."),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vztest

// The worker and reader threads a plugin may ask for.
#include <gtest/gtest.h>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

TEST(PluginThreads, WorkerBeforeOpenReaderAfterOpenBothJoinedBeforeUnload) {
  CoreSandbox sandbox;
  // Open waits for the worker's call, so it sees the worker only if the
  // thread was started before Open. Both threads linger after Close: Unload
  // can only come after them if the core joined them.
  sandbox.AddProbe("a.so",
                   "id 0x10\nworker 1\nreader 1\n"
                   "on Open wait-worker\n"
                   "on WorkerEnd sleep 200\n"
                   "on ReaderEnd sleep 300\n");
  sandbox.AddProbe("none.so", "id 0x20\n");
  ASSERT_EQ(RunCore(sandbox), 0);

  std::vector<std::string> log = ProbeLog(sandbox, "a.so");
  std::vector<ProbeCall> workers = CallsOf(log, "Worker");
  std::vector<ProbeCall> readers = CallsOf(log, "Reader");
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_FALSE(workers[0].main);
  EXPECT_FALSE(readers[0].main);
  EXPECT_NE(workers[0].tid, readers[0].tid);
  EXPECT_NE(IndexOf(log, "worker-seen=1"), -1);

  auto at = [&](const char* entry) {
    return IndexStarting(log, std::string(entry) + " ");
  };
  ASSERT_NE(IndexOf(log, "Reader-end"), -1);
  ASSERT_NE(IndexOf(log, "Worker-end"), -1);
  EXPECT_LT(at("Load"), at("Worker"));
  EXPECT_LT(at("Open"), at("Reader"));
  EXPECT_LT(at("Close"), IndexOf(log, "Reader-end"));
  EXPECT_LT(at("Close"), IndexOf(log, "Worker-end"));
  EXPECT_LT(IndexOf(log, "Reader-end"), at("Unload"));
  EXPECT_LT(IndexOf(log, "Worker-end"), at("Unload"));

  // No thread asked for, none given.
  for (const std::string& line : ProbeLog(sandbox, "none.so")) {
    EXPECT_FALSE(StartsWith(line, "Worker") || StartsWith(line, "Reader"))
        << line;
  }
}

}  // namespace
}  // namespace vz::vztest

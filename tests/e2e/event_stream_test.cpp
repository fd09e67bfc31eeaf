// Direct requests, their carrier threads, and the stream rules for what a
// carrier posts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Lines = std::vector<std::string>;

Lines Results(const Lines& log) {
  Lines results;
  for (const std::string& line : log) {
    if (line.find(" result=") != std::string::npos) results.push_back(line);
  }
  return results;
}

// The texts a probe received, from its "<Entry>-data" lines.
Lines Received(const Lines& log, const std::string& entry) {
  Lines texts;
  for (const std::string& line : LinesStarting(log, entry + "-data ")) {
    texts.push_back(FromHex(line.substr(entry.size() + 6)));
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(EventStream, DirectRequestsReachReadersByTheDirectMatchValue) {
  CoreSandbox sandbox;
  sandbox.AddProbe("d.so",
                   "id 0x10\n"
                   "on Open direct stream=1 4 0 all\n"
                   "on Open direct stream=2 4 0x01000000 b24\n"
                   "on Open direct stream=3 4 0x80000000 b31\n"
                   "on Open direct stream=4 4 0x00800000 b23\n"
                   "on Open direct stream=5 0x400 0x3 k9\n"
                   "on Open direct stream=6 0x800 0 no-kind\n"
                   "on Open direct stream=7 0x100 0 config-kind\n");
  sandbox.AddProbe("r-any.so", "id 0x20\nreader 1\nmask 9 0x3\n");
  sandbox.AddProbe("r-b23.so", "id 0x21\nreader 1\nmask 3 0x00800000\n");
  sandbox.AddProbe("r-b24.so", "id 0x22\nreader 1\nmask 3 0x01000000\n");
  sandbox.AddProbe("r-b30.so", "id 0x23\nreader 1\nmask 3 0x40000000\n");
  sandbox.AddProbe("no-reader.so", "id 0x24\nevents 1\n");
  ASSERT_EQ(RunCore(sandbox), 0);

  // Class bits 23 and 24 both land on bit 23, bit 31 on bit 30. Each
  // carrier's Read was over before its plugin's Close.
  EXPECT_EQ(Received(ProbeLog(sandbox, "r-any.so"), "Read"),
            (Lines{"all", "k9"}));
  EXPECT_EQ(Received(ProbeLog(sandbox, "r-b23.so"), "Read"),
            (Lines{"all", "b23", "b24"}));
  EXPECT_EQ(Received(ProbeLog(sandbox, "r-b24.so"), "Read"), (Lines{"all"}));
  EXPECT_EQ(Received(ProbeLog(sandbox, "r-b30.so"), "Read"),
            (Lines{"all", "b31"}));
  EXPECT_TRUE(CallsOf(ProbeLog(sandbox, "no-reader.so"), "Read").empty());
  EXPECT_EQ(Results(ProbeLog(sandbox, "d.so")), Lines(7, "direct result=0"));
}

TEST(EventStream, OneBlockInFlightPerCarrierAndCancelledUntilADirectRequest) {
  CoreSandbox sandbox;
  sandbox.AddProbe("s.so",
                   "id 0x10\n"
                   "on Open post stream=7 8 0 stray\n"  // not a carrier
                   "on Open direct stream=5 4 0 go\n");
  sandbox.AddProbe("r.so",
                   "id 0x20\nreader 1\n"
                   "on Read post stream=5 8 0 first\n"
                   "on Read post stream=5 8 0 second\n"
                   "on Read cancel 5\n"
                   "on Read post stream=5 8 0 cancelled\n"
                   "on Read post stream=6 8 0 other-stream\n"
                   "on Read direct stream=5 0x800 0\n"
                   "on Read post stream=5 8 0 again\n");
  // Keeps every block, gives it back from its worker a little later.
  sandbox.AddProbe("k.so",
                   "id 0x30\nevents 1\nkeep 1 Write\nworker 1\n"
                   "on Loop release\non Loop sleep 10\non Close release\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(WaitForFileText(sandbox.pluginsDir() + "/k.so.log",
                              "Write-data " + HexOf("again"),
                              milliseconds(20000)));
  ASSERT_EQ(core.Stop(milliseconds(20000)), 0);

  EXPECT_EQ(Results(ProbeLog(sandbox, "s.so")),
            (Lines{"post result=1", "direct result=0"}));
  EXPECT_EQ(Results(ProbeLog(sandbox, "r.so")),
            (Lines{"post result=0", "post result=0", "cancel result=0",
                   "post result=1", "post result=0", "direct result=0",
                   "post result=0"}));
  // Each block reached k only after k had given the one before back.
  Lines k;
  for (const std::string& line : ProbeLog(sandbox, "k.so")) {
    if (StartsWith(line, "Write-data ")) k.push_back("write");
    if (StartsWith(line, "release n=")) k.push_back(line);
  }
  EXPECT_EQ(k, (Lines{"write", "release n=1", "write", "release n=1", "write",
                      "release n=1", "write", "release n=1"}));
  EXPECT_EQ(Received(ProbeLog(sandbox, "k.so"), "Write"),
            (Lines{"again", "first", "other-stream", "second"}));
}

TEST(EventStream, ACarrierWaitingToPostDoesNotHoldUpShutdown) {
  CoreSandbox sandbox;
  // r closes first; its carrier's second post waits for a block that k
  // keeps until its own, later, Close.
  sandbox.AddProbe("r.so",
                   "id 0x20\nreader 1\nmask 6 9\n"
                   "on Open direct stream=5 4 0 go\n"
                   "on Read post stream=5 8 0 first\n"
                   "on Read post stream=5 8 0 second\n");
  sandbox.AddProbe(
      "k.so", "id 0x30\nevents 1\nkeep 1 Write\nmask 6 1\non Close release\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(WaitForFileText(sandbox.pluginsDir() + "/k.so.log",
                              "Write-data " + HexOf("first"),
                              milliseconds(20000)));
  // Gives the carrier time to reach its wait; the outcome is the same if
  // it has not.
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(core.Stop(milliseconds(20000)), 0);

  EXPECT_EQ(LinesStarting(ProbeLog(sandbox, "r.so"), "post "),
            (Lines{"post result=0", "post result=1"}));
  EXPECT_EQ(Received(ProbeLog(sandbox, "k.so"), "Write"), (Lines{"first"}));
  EXPECT_TRUE(LinesWith(core.Output(), "leaked").empty()) << core.Output();
}

TEST(EventStream, CloseWaitsForCarriersInsideReadAndNoneStartAfterIt) {
  CoreSandbox sandbox;
  // r closes first, while its carrier may still be in Read; s, closed
  // after it, asks for one more.
  sandbox.AddProbe("r.so",
                   "id 0x20\nreader 1\nmask 6 9\n"
                   "on Read sleep 300\non Read mark read-done\n");
  sandbox.AddProbe("s.so",
                   "id 0x10\nmask 6 1\n"
                   "on Open direct stream=3 4 0 early\n"
                   "on Close direct stream=4 4 0 late\n"
                   "on Close sleep 200\n");  // time for a wrong carrier
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(WaitForFileText(sandbox.pluginsDir() + "/r.so.log", "Read-data",
                              milliseconds(20000)));
  ASSERT_EQ(core.Stop(milliseconds(20000)), 0);

  Lines r = ProbeLog(sandbox, "r.so");
  ASSERT_NE(IndexOf(r, "read-done"), -1);
  EXPECT_LT(IndexOf(r, "read-done"), IndexStarting(r, "Close "));
  EXPECT_EQ(Received(r, "Read"), (Lines{"early"}));
  EXPECT_NE(IndexOf(ProbeLog(sandbox, "s.so"), "direct result=0"), -1);
}

}  // namespace
}  // namespace vz::vztest

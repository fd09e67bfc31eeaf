// The admission gate of gated events (kind bit 0x1 with class bit 0x01000000).
#include <gtest/gtest.h>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Lines = std::vector<std::string>;

// The probe's result lines, without its call records.
Lines Results(const Lines& log) {
  Lines results;
  for (const std::string& line : log) {
    if (line.find("result") != std::string::npos) results.push_back(line);
  }
  return results;
}

TEST(EventGate, AnAdmittedSourcePasses766GatedEventsThen4Then3) {
  CoreSandbox sandbox;
  sandbox.AddProbe("g.so",
                   "id 0x10\n"
                   "on Open post 1 0x01000000\n"  // never admitted
                   "on Open post 4 0x01000000\n"  // not gated: kind
                   "on Open post 1 0\n"           // not gated: class
                   "on Open post admit=1 1 0x01000000\n"
                   "on Open repeat 766 post 1 0x01000000\n"
                   "on Open post 1 0x01000000\n"
                   "on Open post 1 0x01000000\n"
                   "on Open post admit=1 1 0x01000000\n"
                   "on Open repeat 767 post 1 0x01000000\n");
  // Counted apart from g, and after g has run out.
  sandbox.AddProbe("h.so",
                   "id 0x20\n"
                   "on Open post admit=1 1 0x01000000\n"
                   "on Open repeat 766 post 1 0x01000000\n");
  sandbox.AddProbe("sub.so", "id 0x30\nevents 1\nquiet 1\nmask 1 0x02000000\n");
  ASSERT_EQ(RunCore(sandbox), 0);

  EXPECT_EQ(
      Results(ProbeLog(sandbox, "g.so")),
      (Lines{"post result=3", "post result=0", "post result=0", "post result=0",
             "repeat post results=0*766", "post result=4", "post result=3",
             "post result=0", "repeat post results=0*766,4*1"}));
  EXPECT_EQ(Results(ProbeLog(sandbox, "h.so")),
            (Lines{"post result=0", "repeat post results=0*766"}));
  // Only what passed was queued: g's 1 + 1 + 766 + 1 + 766 of kind 0x1,
  // h's 1 + 766.
  EXPECT_EQ(CountOf(ProbeLog(sandbox, "sub.so"), "Write.0x1"), 1535 + 767);
}

}  // namespace
}  // namespace vz::vztest

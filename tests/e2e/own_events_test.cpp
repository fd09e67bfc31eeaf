// A plugin's own events, log lines and direct requests come back to it when
// its subscription matches: the core does not skip the source (only a
// configuration document skips it; event_delivery_test covers that).
#include <gtest/gtest.h>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Lines = std::vector<std::string>;

// The data of every `entry` call of one probe, as text without a final NUL.
Lines DataOf(const CoreSandbox& sandbox, const std::string& probe,
             const std::string& entry) {
  Lines texts;
  const std::string marker = probe + " " + entry + "-data ";
  for (const std::string& line : Journal(sandbox)) {
    if (!StartsWith(line, marker)) continue;
    std::string text = FromHex(line.substr(marker.size()));
    if (!text.empty() && text.back() == '\0') text.pop_back();
    texts.push_back(text);
  }
  return texts;
}

TEST(OwnEvents, APluginGetsItsOwnPostsLogLinesAndDirectRequests) {
  CoreSandbox sandbox;
  // Kind 0x004 words hold class 0x100; the kind 0x040 word holds the match
  // value of the log class 0x01000002.
  sandbox.AddProbe("self.so",
                   "id 0x10\nevents 1\nreader 1\n"
                   "mask 3 0x100\nmask 7 0x02000002\n"
                   "on Open post 4 0x100 mine\n"
                   "on Open post 4 0x200 not subscribed\n"
                   "on Open log 25 my line\n"
                   "on Open log 0 a level-0 line\n"
                   "on Open direct 4 0x100 asked\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0) << output;

  Lines writes = DataOf(sandbox, "self", "Write");
  EXPECT_NE(IndexOf(writes, "mine"), -1) << output;
  EXPECT_NE(IndexOf(writes, "my line"), -1) << output;
  EXPECT_EQ(IndexOf(writes, "not subscribed"), -1);
  EXPECT_EQ(IndexOf(writes, "a level-0 line"), -1);
  EXPECT_EQ(DataOf(sandbox, "self", "Read"), (Lines{"asked"}));
}

}  // namespace
}  // namespace vz::vztest

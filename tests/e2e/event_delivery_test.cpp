// The dispatch loop: who gets each queued event, in which order, through
// which entry point, and who holds its data block afterwards.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_script.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Lines = std::vector<std::string>;

// Journal lines "<probe> Write-data <text as hex>", as "<probe> <text>";
// the core's own documents as "<probe> <document>".
Lines Deliveries(const CoreSandbox& sandbox, const char* entry = "Write") {
  Lines deliveries;
  const std::string marker = std::string(" ") + entry + "-data ";
  for (const std::string& line : Journal(sandbox)) {
    std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string text = FromHex(line.substr(at + marker.size()));
    if (StartsWith(text, "<?xml")) text = "<document>";
    deliveries.push_back(line.substr(0, at) + " " + text);
  }
  return deliveries;
}

TEST(EventDelivery, InQueueOrderToEveryMatchingSubscriberInListOrder) {
  CoreSandbox sandbox;
  sandbox.AddProbe("p.so", ProbeScript()
                               .Id(0x10)
                               .On(ProbeTrigger::kOpen)
                               .Post(VZ_KIND_3, 0, "one")
                               .Post(VZ_KIND_3, 0, "two")
                               .Post(VZ_KIND_3, 1u << 24, "c24")
                               .Post(VZ_KIND_3, 1u << 31, "c31")
                               .Post(VZ_KIND_3, 1u << 30, "c30")
                               .Post(0x800, 0, "no-kind")
                               .Post(VZ_KIND_9, 5, "k9"));
  sandbox.AddProbe("s1-any.so", ProbeScript().Id(0x21).Events().Mask(9, 7));
  sandbox.AddProbe("s2-b25.so",
                   ProbeScript().Id(0x22).Events().Mask(3, 1u << 25));
  sandbox.AddProbe("s3-b24.so", ProbeScript()
                                    .Id(0x23)
                                    .Events()
                                    .Mask(3, 1u << 24)
                                    .Result(ProbeTrigger::kWrite, 0, 7));
  sandbox.AddProbe("s4-b31.so",
                   ProbeScript().Id(0x24).Events().Mask(3, 1u << 31));
  sandbox.AddProbe("s5-off.so", ProbeScript().Id(0x25).Events(false));
  CoreProcess core(sandbox, {.terminal = true});
  // The stop waits for the failure lines: a stop signal that interrupts
  // the console's write loses the line being written.
  const std::string failure = "plugin s3-b24.so write returned 0 error 7";
  EXPECT_TRUE(WaitForLines(core, failure, 3, milliseconds(20000)));
  ASSERT_EQ(core.Stop(milliseconds(20000)), 0);

  // Class bit 24 matches word bit 25; class bit 30 word bit 31; class bit
  // 31 is dropped, so that event matches everyone.
  EXPECT_EQ(Deliveries(sandbox),
            (Lines{"s1-any one", "s2-b25 one", "s3-b24 one", "s4-b31 one",
                   "s1-any two", "s2-b25 two", "s3-b24 two", "s4-b31 two",
                   "s2-b25 c24", "s1-any c31", "s2-b25 c31", "s3-b24 c31",
                   "s4-b31 c31", "s4-b31 c30", "s1-any k9"}));

  Lines failures = LinesWith(core.Output(), "write returned");
  ASSERT_EQ(failures.size(), 3u) << core.Output();
  for (const std::string& line : failures) {
    EXPECT_NE(line.find(failure), std::string::npos) << line;
    EXPECT_EQ(ColourOf(line), kLevel0Colour) << line;
  }
}

TEST(EventDelivery, ConfigurationGoesToEveryOtherPluginThroughIoctl) {
  CoreSandbox sandbox;
  sandbox.AddProbe("c.so", ProbeScript()
                               .Id(0x10)
                               .Events()
                               .On(ProbeTrigger::kOpen)
                               .Post(VZ_KIND_CONFIG | VZ_KIND_3, 0, "doc"));
  sandbox.AddProbe("d.so", ProbeScript().Id(0x20).Events());
  sandbox.AddProbe("e.so",
                   ProbeScript().Id(0x30).Events(false).Mask(3, 0x7).Result(
                       ProbeTrigger::kIoctl, 0, 7));
  CoreProcess core(sandbox, {.terminal = true});
  // c's document and the core's plugin report; see above for the wait.
  const std::string failure = "plugin e.so update config returned 0 error 7";
  EXPECT_TRUE(WaitForLines(core, failure, 2, milliseconds(20000)));
  ASSERT_EQ(core.Stop(milliseconds(20000)), 0);

  // The source gets its document only as an event it subscribes to; the
  // core's documents (source 0x80000000) reach every plugin.
  Lines ioctls = Deliveries(sandbox, "Ioctl");
  Lines mine;
  for (const std::string& delivery : ioctls) {
    if (delivery.find("<document>") == std::string::npos)
      mine.push_back(delivery);
  }
  EXPECT_EQ(mine, (Lines{"d doc", "e doc"}));
  for (const char* name : {"c", "d", "e"}) {
    EXPECT_NE(IndexOf(ioctls, std::string(name) + " <document>"), -1) << name;
  }
  EXPECT_EQ(Deliveries(sandbox, "Write"), (Lines{"c doc"}));
  for (const char* name : {"d.so", "e.so"}) {
    std::optional<ProbeCall> call =
        CallWithData(ProbeLog(sandbox, name), "Ioctl", "doc");
    ASSERT_TRUE(call) << name;
    EXPECT_EQ(call->In<_IoctlParmsIn>().code, VZ_IOCTL_CONFIG) << name;
  }
  // A line for each failed IOCTL, c's document and the core's alike.
  Lines failures = LinesWith(core.Output(), "update config returned");
  ASSERT_GE(failures.size(), 2u) << core.Output();
  for (const std::string& line : failures) {
    EXPECT_NE(line.find(failure), std::string::npos) << line;
    EXPECT_EQ(ColourOf(line), kLevel0Colour) << line;
  }
}

TEST(EventDelivery, KeptBlocksNeverGivenBackAreReportedOncePerHolder) {
  CoreSandbox sandbox;
  sandbox.AddProbe("p.so", ProbeScript()
                               .Id(0x10)
                               .On(ProbeTrigger::kOpen)
                               .Post(VZ_KIND_3, 0, "kept"));
  // k1 gives its block back at Close; k2 and k3 never do.
  const ProbeScript keeper =
      ProbeScript().Events().Keep(ProbeKeep::kAll, ProbeTrigger::kWrite);
  sandbox.AddProbe(
      "k1.so", ProbeScript(keeper).Id(0xA1).On(ProbeTrigger::kClose).Release());
  sandbox.AddProbe("k2.so", ProbeScript(keeper).Id(0xA2));
  sandbox.AddProbe("k3.so", ProbeScript(keeper).Id(0xA3));
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output, {.env = {LeakCheckOff()}}), 0);

  std::vector<ProbeCall> writes = CallsOf(ProbeLog(sandbox, "k2.so"), "Write");
  ASSERT_EQ(writes.size(), 1u);
  char address[32];
  std::snprintf(address, sizeof address, "%p",
                writes[0].In<_WriteParmsIn>().data);
  Lines leaks = LinesWith(output, "leaked by plugin");
  ASSERT_EQ(leaks.size(), 2u) << output;
  EXPECT_NE(leaks[0].find(std::string("address ") + address +
                          " leaked by plugin 000000A2"),
            std::string::npos)
      << leaks[0];
  EXPECT_NE(leaks[1].find(std::string("address ") + address +
                          " leaked by plugin 000000A3"),
            std::string::npos)
      << leaks[1];
  for (const std::string& line : leaks) {
    EXPECT_EQ(ColourOf(line), kLevel0Colour) << line;
  }
}

TEST(EventDelivery, ABlockHeldTwiceLivesUntilTheSecondReleaseAndNothingLeaks) {
  CoreSandbox sandbox;
  sandbox.AddProbe("p.so",
                   "id 0x10\n"
                   "on Open post 4 0 shared\n"
                   "on Open send hello\n"       // no supervisor: refused, freed
                   "on Open release fresh\n");  // unknown to the core: freed
  // h1 gives the block back soon from its worker; h2 still reads it at
  // Close (a sanitizer build would catch a premature free) and gives it
  // back then.
  sandbox.AddProbe("h1.so",
                   "id 0x21\nevents 1\nkeep 1 Write\nworker 1\n"
                   "on Loop release\non Loop sleep 10\n");
  sandbox.AddProbe(
      "h2.so",
      "id 0x22\nevents 1\nkeep 1 Write\non Close peek\non Close release\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("successfully started", milliseconds(20000)));
  ASSERT_TRUE(WaitForFileText(sandbox.pluginsDir() + "/h1.so.log",
                              "release n=1", milliseconds(20000)));
  ASSERT_EQ(core.Stop(milliseconds(20000)), 0) << core.Errors();

  Lines p = ProbeLog(sandbox, "p.so");
  EXPECT_NE(IndexOf(p, "send result=1"), -1);
  EXPECT_NE(IndexOf(p, "release result=0"), -1);
  Lines h2 = ProbeLog(sandbox, "h2.so");
  EXPECT_NE(IndexOf(h2, "kept-data " + HexOf("shared")), -1);
  EXPECT_NE(IndexOf(h2, "release n=1"), -1);
  EXPECT_TRUE(LinesWith(core.Output(), "leaked").empty()) << core.Output();
}

}  // namespace
}  // namespace vz::vztest

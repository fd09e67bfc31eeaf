// The probe's configuration as ProbeScript writes it: the text the probe
// reads, and the texts it would read otherwise than written, refused.
#include "tests/probe/probe_script.h"

#include <gtest/gtest.h>
#include <vuzozor/plugin_api.h>

#include <functional>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

using Trigger = ProbeTrigger;

// Each row pairs a built script with its exact text, so call order, single blanks and the last
// line end all count. In these rows the larger ids, kinds, flags and masks are written in hex:
// Mask(3, 0x7) gives "mask 3 7", Mask(9, 0xFEFFFFFF) gives "mask 9 0xfeffffff".
TEST(ProbeScript, WritesTheDirectivesTheProbeReads) {
  const struct {
    // On() adds no line of its own: it sets the trigger that goes in front of each later action
    // until the next On(), so .On(kClose).Release() comes out as "on Close release".
    ProbeScript script;
    // A Post's options stand before its kind and flags, whatever their place in the call:
    // Post(VZ_KIND_1, 5, "", {.stream = 3, ...}) starts "post stream=3" and ends in "1 5".
    const char* text;
  } kCases[] = {
      {ProbeScript().Id(0x10).Events().Mask(3, 0x7).Mask(9, 0xFEFFFFFF),
       "id 0x10\nevents 1\nmask 3 7\nmask 9 0xfeffffff\n"},
      {ProbeScript().Worker().Reader(false).Quiet().Window(8),
       "worker 1\nreader 0\nquiet 1\nwindow 8\n"},
      {ProbeScript()
           .Result(ProbeTrigger::kWrite, 0, 7)
           .Result(ProbeTrigger::kLoad, -1),
       "result Write 0 7\nresult Load -1 0\n"},
      {ProbeScript()
           .Keep(ProbeKeep::kAll, ProbeTrigger::kWrite)
           .Keep(ProbeKeep::kCareless),
       "keep 1 Write\nkeep 3\n"},
      {ProbeScript()
           .On(Trigger::kOpen)
           .Post(VZ_KIND_3, 0, "one")
           .Post(VZ_KIND_9, VZ_CLASS_GATED, "k9 at bit 24")
           .Post(VZ_KIND_1, 5, "", {.stream = 3, .admit = 2, .fill = true})
           .Post(VZ_KIND_3, 0, "", {.streamOfRead = true, .seq = true}),
       "on Open post 4 0 one\non Open post 0x400 0x1000000 k9 at bit 24\n"
       "on Open post stream=3 admit=2 fill=1 1 5\n"
       "on Open post stream=read seq=1 4 0\n"},
      {ProbeScript()
           .On(Trigger::kWorker)
           .Log(50, "hello there")
           .Log(25, "cut", false)
           .Repeat(100)
           .Send("a=b")
           .Send("", true)
           .On(Trigger::kClose)
           .Release()
           .WaitClose(500)
           .Mark("closed ok"),
       "on Worker log 50 hello there\non Worker log nul=0 25 cut\n"
       "on Worker repeat 100 send a=b\non Worker send seq=1\n"
       "on Close release\non Close wait-close 500\non Close mark closed ok\n"},
      {ProbeScript()
           .On(Trigger::kLoop)
           .Direct(VZ_KIND_3, 0x20, "ask", 9)
           .Cancel(9)
           .On(Trigger::kReaderEnd)
           .Sleep(5),
       "on Loop direct stream=9 4 0x20 ask\non Loop cancel 9\n"
       "on ReaderEnd sleep 5\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.script.Text(), c.text);
}

// The kind bits refused here, 0 and 10, lie outside the 3 and 9 that the test above accepts.
TEST(ProbeScript, RefusesWhatTheProbeWouldReadOtherwise) {
  const struct {
    const char* what;
    // A function, not a finished script: the throw has to happen inside EXPECT_THROW below, not
    // while the table is being built.
    std::function<void(ProbeScript&)> write;
  } kCases[] = {
      {"an action before On()", [](ProbeScript& s) { s.Release(); }},
      {"kind bit 0", [](ProbeScript& s) { s.Mask(0, 1); }},
      {"kind bit 10", [](ProbeScript& s) { s.Mask(10, 1); }},
      {"keep for Read",
       [](ProbeScript& s) { s.Keep(ProbeKeep::kAll, Trigger::kRead); }},
      {"a result for Loop",
       [](ProbeScript& s) { s.Result(Trigger::kLoop, 1); }},
      {"a line end",
       [](ProbeScript& s) { s.On(Trigger::kOpen).Post(4, 0, "a\nid 7"); }},
      {"a tab", [](ProbeScript& s) { s.On(Trigger::kOpen).Mark("a\tb"); }},
      {"two blanks",
       [](ProbeScript& s) { s.On(Trigger::kOpen).Log(50, "a  b"); }},
      {"a trailing blank",
       [](ProbeScript& s) { s.On(Trigger::kOpen).Send("a "); }},
      {"an option-like first word",
       [](ProbeScript& s) { s.On(Trigger::kOpen).Post(4, 0, "level=3 high"); }},
      {"a send of \"null 4\"",
       [](ProbeScript& s) { s.On(Trigger::kOpen).Send("null 4"); }},
      {"an empty log line",
       [](ProbeScript& s) { s.On(Trigger::kOpen).Log(50, ""); }},
  };
  for (const auto& c : kCases) {
    // A new script for each row, so that the text checked after the throw comes from that row
    // alone.
    ProbeScript script;
    EXPECT_THROW(c.write(script), std::invalid_argument) << c.what;
    // A refused call must leave no part of its line behind. Rows that call On() first also expect
    // "", since On() alone writes nothing.
    EXPECT_EQ(script.Text(), "") << c.what;
  }
}

// The probe reads what the builder wrote: each directive shows in what the
// core does with the copy, end to end.
TEST(ProbeScript, TheProbeActsOnTheScript) {
  CoreSandbox sandbox;
  sandbox.AddProbe("poster.so", ProbeScript()
                                    .Id(0x10)
                                    .On(Trigger::kOpen)
                                    .Post(VZ_KIND_3, 0, "status: one two")
                                    .Log(50, "poster opened")
                                    .Mark("marked"));
  // The mask lets the poster's VZ_KIND_3 message in, and the result makes that Write return 0 with
  // error 7, which the core's output must report below.
  sandbox.AddProbe("taker.so",
                   ProbeScript().Id(0x20).Events().Mask(3, 0x1).Result(
                       ProbeTrigger::kWrite, 0, 7));
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0) << output;

  // The text holds blanks, so this also shows that the probe takes the rest of the line as data
  // and not just its first word.
  EXPECT_TRUE(
      CallWithData(ProbeLog(sandbox, "taker.so"), "Write", "status: one two"));
  EXPECT_NE(IndexOf(ProbeLog(sandbox, "poster.so"), "marked"), -1);
  EXPECT_NE(output.find("poster opened"), std::string::npos) << output;
  EXPECT_NE(output.find("plugin taker.so write returned 0 error 7"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace vz::vztest

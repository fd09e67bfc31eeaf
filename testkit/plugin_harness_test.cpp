// The kit on its own probe plugins, through its public interface only.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vuzozor/testkit.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vuzozor::testkit::Harness;

// Loads the probe plugins into a harness, pushes commands such as "post:hello" or "keep" that make
// them act, and checks what was captured, which problems were found and what the close returned.
// Deliveries run on the harness's own thread, so the tests wait with the Expect calls before they
// look at results. Repeating an Expect call finds the next match, not the same one again. A
// process can have one harness at a time, so each must be destroyed before the next is made.
constexpr uint32_t kProbeA = 0x00A10000u;
constexpr uint32_t kProbeATarget = 0x0A100000u;  // plugin number 0x0A1

// Declare it before the harness that reports into it: the harness's destructor may still close and
// call Collect, and locals are destroyed in reverse order.
struct Collected {
  std::vector<std::string> problems;
};

void Collect(void* context, const char* problem) {
  // Makes a string of its own, because the pointer is good only during the callback.
  static_cast<Collected*>(context)->problems.push_back(problem);
}

// Without `collected` no callback is set, and problems then show only in the result of Close and
// through the harness's own queries.
vzh_options Quiet(Collected* collected = nullptr) {
  vzh_options options{};
  options.quiet = 1;
  options.timeout_ms = 10000;
  if (collected != nullptr) {
    options.on_problem = &Collect;
    options.context = collected;
  }
  return options;
}

std::string Bytes(const vzh_capture* capture) {
  // Built from the length and not up to a NUL, since captured bytes may hold one.
  return std::string(reinterpret_cast<const char*>(capture->data),
                     capture->length);
}

TEST(Harness, RecordsWhatThePluginsDoInOrderWithTheBytes) {
  Harness h(Quiet());
  ASSERT_TRUE(h.AddPlugin("probe_b"));
  ASSERT_TRUE(h.AddPlugin("probe_a"));
  ASSERT_EQ(h.Start(), 2);

  // 5 for "post:", 5 for "hello", 1 for the NUL and 5 for "world" make 16; without the length the
  // string would end after "hello".
  const std::string event("post:hello\0world", 16);  // a NUL inside
  ASSERT_EQ(h.Push(VZ_KIND_1, 0x100, event), VZ_RESULT_DONE);
  // Delivered in load order (a before b); each logs, then posts.
  const vzh_capture* got = h.ExpectLog("probe a: got \"post:hello\"");
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->plugin, "probe_a.so");
  EXPECT_EQ(got->level, VZ_LEVEL_INFO);
  const vzh_capture* post = h.ExpectPost(VZ_KIND_2);
  ASSERT_NE(post, nullptr);
  EXPECT_STREQ(post->plugin, "probe_a.so");
  EXPECT_EQ(post->source, kProbeA);
  EXPECT_EQ(post->class_, 7u);
  EXPECT_EQ(post->result, VZ_RESULT_DONE);
  // The 16 bytes pushed less the 5 of "post:": what follows the NUL must get through too.
  EXPECT_EQ(Bytes(post), std::string("hello\0world", 11));
  EXPECT_GT(post->index, got->index);
  ASSERT_NE(h.ExpectLog("probe b: got"), nullptr);
  // The same call as for probe a; it must now yield the next post, that of probe b.
  const vzh_capture* postB = h.ExpectPost(VZ_KIND_2);
  ASSERT_NE(postB, nullptr);
  EXPECT_STREQ(postB->plugin, "probe_b.so");

  ASSERT_EQ(h.Push(VZ_KIND_1, 0, std::string("send:abc")), VZ_RESULT_DONE);
  const vzh_capture* sent = h.ExpectSend("abc");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->length, 3u);
  EXPECT_EQ(sent->result, VZ_RESULT_DONE);

  EXPECT_EQ(h.Close(), VZH_OK);
  // Close runs by descending close key, then list order; both log.
  EXPECT_NE(h.ExpectLog("probe a: closed"), nullptr);
  EXPECT_TRUE(h.Problems().empty());
  // Every capture is complete and numbered in order.
  const auto all = h.Captures();
  // An index equal to the position shows that captures are numbered from 0 without a gap.
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_NE(all[i], nullptr);
    EXPECT_EQ(all[i]->index, i);
  }
}

TEST(Harness, AWrongBlockWordIsAProblemNamingThePluginAndBothWords) {
  struct Case {
    const char* command;
    std::string problem;
  };
  // The texts are compared whole. The first command makes the probe give a size 8 bytes too small,
  // the second a version of 0; both posts have kinds 2, printed as 0x002.
  const Case cases[] = {
      {"short",
       "probe_a.so called the core (kinds 0x002) with an "
       "_EventParmsIn whose size word is " +
           std::to_string(sizeof(_EventParmsIn) - 8) + "; expected " +
           std::to_string(sizeof(_EventParmsIn))},
      {"old",
       "probe_a.so called the core (kinds 0x002) with an "
       "_EventParmsIn whose version word is 0; expected 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Collected collected;
    // A new harness for each case, destroyed at the end of the pass, so that the problems of one
    // case cannot show in the next.
    Harness h(Quiet(&collected));
    ASSERT_TRUE(h.AddPlugin("probe_a"));
    ASSERT_EQ(h.Start(), 1);
    ASSERT_EQ(h.Push(VZ_KIND_1, 0, c.command), VZ_RESULT_DONE);
    // The core itself takes the block as it is.
    const vzh_capture* post = h.ExpectPost(VZ_KIND_2);
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->result, VZ_RESULT_DONE);
    EXPECT_EQ(h.Close(), VZH_PROBLEMS);
    // Exactly one entry: the other three block words were right and must not be reported.
    EXPECT_EQ(collected.problems, std::vector<std::string>{c.problem});
  }
}

TEST(Harness, ABlockKeptAndNeverGivenBackIsAProblem) {
  Collected collected;
  {
    Harness h(Quiet(&collected));
    ASSERT_TRUE(h.AddPlugin("probe_a"));
    ASSERT_TRUE(h.AddPlugin("probe_b"));
    ASSERT_EQ(h.Start(), 2);
    // Both keep the one copy: two holders, one block (freed once, after).
    ASSERT_EQ(h.Push(VZ_KIND_1, 0, "keep"), VZ_RESULT_DONE);
    // Probe b gets the event after probe a, so once its line is there both have received the block
    // and the close can begin.
    ASSERT_NE(h.ExpectLog("probe b: got \"keep\""), nullptr);
    // The leaks come up during the close itself, once the plugins are unloaded, and turn its
    // result into VZH_PROBLEMS.
    EXPECT_EQ(h.Close(), VZH_PROBLEMS);
  }
  ASSERT_EQ(collected.problems.size(), 2u);
  EXPECT_NE(collected.problems[0].find("leaked by plugin 00A10000"),
            std::string::npos)
      << collected.problems[0];
  EXPECT_NE(collected.problems[1].find("leaked by plugin 00B10000"),
            std::string::npos)
      << collected.problems[1];
}

TEST(Harness, AnExpectedProblemDoesNotFailTheClose) {
  Harness h(Quiet());
  ASSERT_TRUE(h.AddPlugin("probe_a"));
  ASSERT_EQ(h.Start(), 1);
  ASSERT_EQ(h.Push(VZ_KIND_1, 0, "old"), VZ_RESULT_DONE);
  // Found on the dispatch thread after the push has returned: waited for.
  EXPECT_TRUE(h.ExpectProblem("version word is 0"));
  EXPECT_FALSE(h.ExpectProblem("version word is 0", 100));  // once
  EXPECT_EQ(h.Close(), VZH_OK);
}

TEST(Harness, InjectedResultsAnswerThePluginsCallsInPlaceOfTheCore) {
  Harness h(Quiet());
  ASSERT_TRUE(h.AddPlugin("probe_a"));
  ASSERT_TRUE(h.AddPlugin("probe_b"));
  ASSERT_EQ(h.Start(), 2);

  // The next post of one plugin, or of one kind, gets each of the core's
  // refusals; the other probe's post, after it, the core's own answer.
  vzh_match ofKind{};
  ofKind.kinds = VZ_KIND_2;
  struct Case {
    int32_t result;
    bool byKind;
  };
  const Case cases[] = {{VZ_RESULT_REFUSED, false},
                        {VZ_RESULT_THROTTLED, true},
                        {VZ_RESULT_NOT_ADMITTED, false},
                        {VZ_RESULT_ADMISSION_EXPIRED, false},
                        {VZ_RESULT_NO_MEMORY, false}};
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    ASSERT_TRUE(c.byKind ? h.InjectResult(ofKind, c.result)
                         : h.InjectPostResult("probe_a.so", c.result));
    ASSERT_EQ(h.Push(VZ_KIND_1, 0, "post:x"), VZ_RESULT_DONE);
    const vzh_capture* post = h.ExpectPost(VZ_KIND_2);
    ASSERT_NE(post, nullptr);
    EXPECT_STREQ(post->plugin, "probe_a.so");
    EXPECT_EQ(post->result, c.result);
    const std::string line = "probe a: post answered " +
                             std::to_string(c.result) + " (" +
                             std::to_string(++refused) + " refused)";
    EXPECT_NE(h.ExpectLog(line.c_str()), nullptr);
    post = h.ExpectPost(VZ_KIND_2);
    ASSERT_NE(post, nullptr);
    EXPECT_STREQ(post->plugin, "probe_b.so");
    EXPECT_EQ(post->result, VZ_RESULT_DONE);
  }

  // A refused post reaches nobody: b's pass reaches a, a's never reaches b.
  ASSERT_TRUE(h.InjectPostResult("probe_a.so", VZ_RESULT_THROTTLED));
  ASSERT_EQ(h.Push(VZ_KIND_1, 0, "pass:relayed"), VZ_RESULT_DONE);
  EXPECT_NE(h.ExpectLog("probe a: got \"relayed\""), nullptr);
  vzh_match relayedToB{};
  relayedToB.what = VZH_LOG;
  relayedToB.text = "probe b: got \"relayed\"";
  EXPECT_TRUE(h.ExpectNone(relayedToB, 200));

  // Count 0: every send, from either plugin, until cleared. A send's block
  // is freed as the core frees one it does not write.
  vzh_match sends{};
  sends.what = VZH_SEND;
  ASSERT_TRUE(h.InjectResult(sends, VZ_RESULT_REFUSED, 0));
  for (const char* text : {"send:one", "send:two"}) {
    ASSERT_EQ(h.Push(VZ_KIND_1, 0, text), VZ_RESULT_DONE);
    for (int probe = 0; probe < 2; ++probe) {
      const vzh_capture* sent = h.ExpectSend(text + 5);
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(sent->result, VZ_RESULT_REFUSED);
    }
  }
  h.ClearInjections();
  ASSERT_EQ(h.Push(VZ_KIND_1, 0, "send:three"), VZ_RESULT_DONE);
  const vzh_capture* sent = h.ExpectSend("three");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->result, VZ_RESULT_DONE);

  // Only results the core gives in place of a call, only calls whose result
  // it chooses, and a bounded number pending.
  EXPECT_FALSE(h.InjectPostResult("probe_a.so", VZ_RESULT_DONE));
  EXPECT_FALSE(h.InjectPostResult("probe_a.so", 2));
  vzh_match logs{};
  logs.what = VZH_LOG;
  EXPECT_FALSE(h.InjectResult(logs, VZ_RESULT_REFUSED));
  vzh_match nobody{};
  nobody.plugin = "nobody.so";
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(h.InjectResult(nobody, VZ_RESULT_REFUSED));
  }
  EXPECT_FALSE(h.InjectResult(nobody, VZ_RESULT_REFUSED));
  EXPECT_EQ(h.Close(), VZH_OK);
}

TEST(Harness, WhatHoldsUpTheCloseIsNamedAndWaitedForOnFree) {
  struct Case {
    const char* config;
    const char* problem;
  };
  // Each probe setting delays a different step by 1500 ms, well past the 300 ms the close allows
  // but within the 10 s that the destructor waits.
  const Case cases[] = {
      {"hold=1500",
       "the worker thread of probe_a.so did not end within 300 ms of the "
       "close"},
      {"stall=1500",
       "probe_a.so's Close did not return within 300 ms of the "
       "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Collected collected;
    {
      Harness h(Quiet(&collected));
      ASSERT_TRUE(h.AddPlugin("probe_a"));
      ASSERT_EQ(h.Start(), 1);
      ASSERT_EQ(h.PushConfig(c.config), VZ_RESULT_DONE);
      // Makes sure that the probe has taken the setting before the close; otherwise the delay
      // might not be in force yet.
      ASSERT_NE(
          h.ExpectLog((std::string("probe a: config ") + c.config).c_str()),
          nullptr);
      EXPECT_EQ(h.Close(300), VZH_TIMEOUT);
      // Returns the stored result without waiting or reporting again, which is why the list below
      // still holds a single problem.
      EXPECT_EQ(h.Close(300), VZH_TIMEOUT);  // and stays so
    }  // 1.5 s after Close the plugin is done; the harness is freed then
    EXPECT_EQ(collected.problems, std::vector<std::string>{c.problem});
  }
  // The process can host plugins again.
  Harness again(Quiet());
  // Succeeds only if the earlier harnesses gave back the process's single place. This one is never
  // started; its destructor closes it without a thread to join.
  EXPECT_TRUE(again.AddPlugin("probe_a"));
}

TEST(Harness, DocumentsAndPacketsReachThePluginTheWayTheCoreSendsThem) {
  Harness h(Quiet());
  ASSERT_TRUE(h.AddPlugin("probe_a"));
  ASSERT_EQ(h.Start(), 1);
  // The report and the core's settings, as at the core's start.
  ASSERT_NE(h.ExpectLog("probe a: config xml"), nullptr);
  // Two documents arrive during start-up, so the same line is expected twice.
  ASSERT_NE(h.ExpectLog("probe a: config xml"), nullptr);

  ASSERT_EQ(h.PushConfig("<kDVR/>"), VZ_RESULT_DONE);
  EXPECT_NE(h.ExpectLog("probe a: config <kDVR/> (7 bytes)"), nullptr);

  // The upper bits of the target select plugin number 0x0A1; the low 0x42 must reach the plugin
  // unchanged and is checked in the reply.
  ASSERT_TRUE(h.PushPacket(5, kProbeATarget | 0x42, "ping"));
  // PushPacket returns once IOCTL has: the log line is there already.
  EXPECT_NE(h.Expect({VZH_LOG, "probe_a.so", 0, 0, 0, 0, 0,
                      "probe a: packet of 20 bytes"},
                     1),
            nullptr);
  const vzh_capture* reply = h.ExpectSend();
  ASSERT_NE(reply, nullptr);
  // A header of 16 bytes and the 4 of "ping" make 20, which is also the value of the header's
  // length word.
  ASSERT_EQ(reply->length, 20u);
  uint32_t header[4];
  // Copied into aligned words, as the captured bytes promise no alignment.
  std::memcpy(header, reply->data, sizeof header);
  EXPECT_EQ(header[0], 20u);
  EXPECT_EQ(header[1], kProbeATarget | 0x42);
  EXPECT_EQ(header[2], 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->data) + 16, 4),
            "ping");

  // A packet for a number nobody has is dropped, as the core drops it; the
  // channel's own types and bad lengths are refused.
  EXPECT_TRUE(h.PushPacket(5, 0x7F000000, "lost"));
  // Type 8 is stop, which the channel handles itself and does not forward.
  EXPECT_FALSE(h.PushPacket(8, kProbeATarget, ""));
  // Five bytes are fewer than the 16 of a header, so the packet is refused before its length word
  // is read.
  EXPECT_EQ(vzh_push_raw_packet(h.get(), "short", 5), VZH_ERROR);
  EXPECT_EQ(h.Close(), VZH_OK);
}

TEST(Harness, WithoutASupervisorSendsAreRefusedAndNoPacketsCome) {
  vzh_options options = Quiet();
  options.no_supervisor = 1;
  Harness h(options);
  ASSERT_TRUE(h.AddPlugin("probe_a"));
  ASSERT_EQ(h.Start(), 1);
  ASSERT_EQ(h.Push(VZ_KIND_1, 0, "send:abc"), VZ_RESULT_DONE);
  // A refused send is captured all the same, because the capture begins before the bus answers;
  // only its result differs.
  const vzh_capture* sent = h.ExpectSend("abc");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->result, VZ_RESULT_REFUSED);
  EXPECT_FALSE(h.PushPacket(5, kProbeATarget, "ping"));
  EXPECT_EQ(h.Close(), VZH_OK);
}

TEST(Harness, IsOnePerProcessAndRefusesPluginsItCannotLoad) {
  Collected collected;
  Harness h(Quiet(&collected));
  // The harness above holds the process's single place, so this yields null.
  EXPECT_EQ(vzh_new(nullptr), nullptr);
  EXPECT_FALSE(h.AddPlugin("no_such_plugin"));
  EXPECT_FALSE(h.AddPlugin("/"));  // a directory
  // Holds a '/', so it is taken as a path and fails at stat, without a search of the plugin list.
  EXPECT_FALSE(h.AddPlugin("/nonexistent/x.so"));
  ASSERT_TRUE(h.AddPlugin("probe_a"));
  EXPECT_FALSE(h.AddPlugin("probe_a"));  // one file of a name
  // A file that is no plugin: loaded by nobody, reported.
  char path[] = "/tmp/vzh-not-a-plugin-XXXXXX.so";
  // The 3 is the length of ".so", which stays behind the random part of the name. The file is left
  // empty: regular enough for AddPlugin, but nothing that can be loaded.
  const int fd = mkstemps(path, 3);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(h.AddPlugin(path));
  // Only the real plugin counts. The one that failed does not fail the start; it comes out as a
  // problem at the close.
  EXPECT_EQ(h.Start(), 1);
  vzh_match failed{};
  failed.what = VZH_LOG;
  failed.plugin = "core";
  // Stops before the random part of the file name, which the test cannot know in advance.
  failed.text = "Core: Failed to load plugin 'vzh-not-a-plugin";
  EXPECT_NE(h.Expect(failed), nullptr);
  EXPECT_EQ(h.Close(), VZH_PROBLEMS);
  unlink(path);
  ASSERT_EQ(collected.problems.size(), 1u);
  EXPECT_NE(collected.problems[0].find("vzh-not-a-plugin"), std::string::npos);
  EXPECT_NE(collected.problems[0].find("was not loaded"), std::string::npos);
}

}  // namespace

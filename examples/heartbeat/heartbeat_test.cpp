// heartbeat's tests on the plugin test kit: a log line and then a beat
// event once a second from the worker thread, and a worker that Close ends.
#include <vuzozor/testkit_gtest.h>

#include <string>

namespace {

using vuzozor::testkit::TestHarness;

std::string Bytes(const vzh_capture* capture) {
  return std::string(reinterpret_cast<const char*>(capture->data),
                     capture->length);
}

TEST(Heartbeat, LogsAndPostsABeatEverySecond) {
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("heartbeat"));
  ASSERT_EQ(h.Start(), 1);
  for (const char* beat : {"1", "2"}) {
    const vzh_capture* line =
        h.ExpectLog((std::string("heartbeat ") + beat).c_str(), 3000);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line->plugin, "heartbeat.so");
    EXPECT_EQ(line->level, VZ_LEVEL_INFO);
    const vzh_capture* event = h.ExpectPost(VZ_KIND_3, nullptr, 1000);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->class_, 0x100u);
    EXPECT_EQ(event->source, 0x00100000u);
    EXPECT_EQ(Bytes(event), std::string("beat ") + beat);  // no NUL
    EXPECT_EQ(event->result, VZ_RESULT_DONE);
    EXPECT_GT(event->index, line->index);
  }
}

TEST(Heartbeat, CloseEndsTheWorkerAndTheBeats) {
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("heartbeat"));
  ASSERT_EQ(h.Start(), 1);
  ASSERT_NE(h.ExpectPost(VZ_KIND_3, "beat 1", 3000), nullptr);
  // Close wakes the worker at once: well within a beat's second.
  EXPECT_EQ(h.Close(900), VZH_OK);
  vzh_match beat{};
  beat.what = VZH_POST | VZH_LOG;
  beat.plugin = "heartbeat.so";
  EXPECT_TRUE(h.ExpectNone(beat, 1200));
}

}  // namespace

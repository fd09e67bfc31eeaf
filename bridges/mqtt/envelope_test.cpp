/*
 * Pins down the exact bytes the bridge publishes and the behaviour of the queue that holds events
 * until then. The Envelope tests compare JSON and topics built from one sample event, and check
 * which XML documents StatisticsJson accepts. The Outbox tests push the same sample events to
 * check dropping, putting back and waking. Event() supplies them all, so a change to its fixed
 * values alters several expected strings.
 */
#include "envelope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "outbox.h"
#include "stats_json.h"

namespace vzmqtt {
namespace {

// The log variant differs in kind, class and level as well as in the flag; the time and sequence
// number are shared.
OutgoingEvent Event(std::string payload, bool logLine = false) {
  OutgoingEvent event;
  event.source = "heartbeat";
  event.kinds = logLine ? 0x040 : 0x004;
  event.eventClass = logLine ? 0x01000002 : 0x100;
  event.level = logLine ? 50 : 0;
  event.logLine = logLine;
  event.timeMs = 1767225600123;  // 2026-01-01T00:00:00.123Z
  event.seq = 7;
  event.payload = std::move(payload);
  return event;
}

TEST(Envelope, TextStaysTextAndEverythingElseIsBase64) {
  EXPECT_EQ(
      EnvelopeJson(Event("beat 1")),
      "{\"source\":\"heartbeat\",\"kind\":\"0x004\",\"class\":\"0x00000100\","
      "\"stream\":0,\"level\":0,\"time\":\"2026-01-01T00:00:00.123Z\",\"seq\":"
      "7,"
      "\"encoding\":\"text\",\"payload\":\"beat 1\"}");
  // A log line's closing NUL is not part of its text; quotes, backslashes
  // and control characters are escaped.
  const std::string log =
      EnvelopeJson(Event(std::string("a \"b\"\\\x01\n", 8) + '\0', true));
  EXPECT_NE(log.find("\"kind\":\"log\""), std::string::npos);
  EXPECT_NE(log.find("\"payload\":\"a \\\"b\\\"\\\\\\u0001\\n\""),
            std::string::npos)
      << log;
  // Each payload fails the text test in its own way: a NUL, bytes that cannot start a character,
  // an overlong form, a surrogate, or a sequence cut short.
  const struct {
    std::string payload;
    const char* base64;
  } kBinary[] = {
      {std::string("\0", 1), "AA=="},   {"\xff\xfe", "//4="},
      {std::string("ab\0", 3), "YWIA"}, {"\xc0\xaf", "wK8="},  // overlong
      {"\xed\xa0\x80", "7aCA"},                                // surrogate
      {"caf\xc3", "Y2Fmww=="},                                 // cut short
  };
  for (const auto& c : kBinary) {
    const std::string json = EnvelopeJson(Event(c.payload));
    EXPECT_NE(json.find(std::string("\"encoding\":\"base64\",\"payload\":\"") +
                        c.base64 + "\""),
              std::string::npos)
        << json;
  }
  // Complete two-byte and four-byte sequences stay text, the counterpart of the cut-short case
  // above.
  EXPECT_NE(EnvelopeJson(Event("caf\xc3\xa9 \xf0\x9f\x8e\xa5"))
                .find("\"encoding\":\"text\""),
            std::string::npos);
}

// Only a statistics document becomes the stats topic's JSON; a figure that
// is no count is left out rather than passed on as text.
TEST(Envelope, StatisticsJsonTakesOnlyTheDocumentAndItsCounts) {
  std::string json;
  for (const char* other : {"<kDVR><Memory Throttling=\"0\"/></kDVR>",
                            "<Statistics/>", "<kDVR", ""}) {
    EXPECT_FALSE(StatisticsJson(other, &json)) << other;
  }
  // "1e3" and "007" are not plain counts, so both members must be missing below. The large figure
  // is 2^64 - 1, which a detour through double would not preserve.
  ASSERT_TRUE(StatisticsJson(
      "<kDVR><Statistics UptimeMs=\"12\" IntervalMs=\"1e3\" Time=\"007\">"
      "<Console LinesDropped=\"18446744073709551615\"/>"
      "<Plugin Name=\"a\\&quot;b\" Stalls=\"2\"/></Statistics></kDVR>",
      &json));
  // The name is first unescaped from XML to a\"b, then its backslash and quote are each escaped
  // for JSON.
  EXPECT_EQ(json,
            "{\"uptime_ms\":12,\"console_lines_dropped\":18446744073709551615,"
            "\"plugins\":[{\"name\":\"a\\\\\\\"b\",\"stalls\":2}]}");
}

TEST(Envelope, TopicNamesHostSourceAndKind) {
  EXPECT_EQ(TopicFor("vuzozor", "rec-1", Event("x")),
            "vuzozor/rec-1/heartbeat/0x004");
  // A slash in the prefix is kept, adding a topic level.
  EXPECT_EQ(TopicFor("site/a", "rec-1", Event("x", true)),
            "site/a/rec-1/heartbeat/log");
}

TEST(Outbox, FullQueueDropsTheOldestAndCountsThem) {
  // Room for three entries, with a byte bound too large to matter here. Of five pushes, 1 and 2
  // are dropped and 3, 4 and 5 remain.
  Outbox outbox(3, 1u << 20);
  for (int i = 1; i <= 5; ++i) {
    OutgoingEvent event = Event("e");
    event.seq = static_cast<uint64_t>(i);
    outbox.Push(std::move(event));
  }
  EXPECT_EQ(outbox.size(), 3u);
  EXPECT_EQ(outbox.TakeUnreported(), 2u);
  // Taking the count resets it, so the same drops are not reported twice.
  EXPECT_EQ(outbox.TakeUnreported(), 0u);
  OutgoingEvent first;
  ASSERT_TRUE(outbox.TakeFront(&first));
  EXPECT_EQ(first.seq, 3u);
  // The entry returns to the front, not the back, which keeps the order when it has to be taken
  // again.
  outbox.PutBack(std::move(first));
  ASSERT_TRUE(outbox.TakeFront(&first));
  EXPECT_EQ(first.seq, 3u);
  // The byte bound holds too, but one entry always fits.
  Outbox small(100, 1024);
  // 4000 bytes exceed the 1024 allowed, yet the entry stays while it is alone. The second push
  // then evicts it, leaving one entry and one drop.
  small.Push(Event(std::string(4000, 'x')));
  small.Push(Event(std::string(4000, 'y')));
  EXPECT_EQ(small.size(), 1u);
  EXPECT_EQ(small.droppedTotal(), 1u);
}

TEST(Outbox, AnArmedWakeFiresOnceOnThePush) {
  Outbox outbox(10, 1u << 20);
  ASSERT_GE(outbox.wakeFd(), 0);
  // True on an empty queue: the wake is armed and the caller may sleep.
  EXPECT_TRUE(outbox.ArmWake());
  outbox.Push(Event("a"));
  uint64_t count = 0;
  EXPECT_EQ(read(outbox.wakeFd(), &count, sizeof count), 8);
  outbox.Push(Event("b"));  // not armed: no wake-up
  // The first push used up the arming, so nothing is left to read. The descriptor must be
  // non-blocking, or this read would hang.
  EXPECT_LT(read(outbox.wakeFd(), &count, sizeof count), 0);
  EXPECT_FALSE(outbox.ArmWake());  // entries wait: no need to sleep
}

}  // namespace
}  // namespace vzmqtt

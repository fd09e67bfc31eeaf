/*
 * Tests ParseStatistics from outside, through its result, the filled struct and the reason text.
 * One full document supplies the expected figures and, cut short, the broken inputs; a
 * parameterized suite then runs one small document per kind of refusal. The limits are tried one
 * step past their edge, so a changed constant in the header usually needs a changed case here.
 */
#include "statistics.h"

#include <gtest/gtest.h>

#include <string>

namespace vzprom {
namespace {

// A document as the core writes it, compact, with one save failure and two
// plugins.
const char kDocument[] =
    "<?xml ?><kDVR><Statistics ID=\"-2147483648\" Time=\"1790000000\" "
    "Version=\"19.09.1.0\" UptimeMs=\"123456\" IntervalMs=\"10000\">"
    "<Queue Events=\"3\" EventsHighest=\"17\" Bytes=\"4096\" Dropped=\"5\"/>"
    "<Console LinesDropped=\"2\"/>"
    "<Memory HeapBytes=\"1048576\" LimitBytes=\"268435456\" Throttling=\"1\"/>"
    "<Supervisor PacketsReceived=\"10\" PacketsSent=\"11\" "
    "BytesReceived=\"160\" BytesSent=\"176\" SendsRefused=\"1\"/>"
    "<Save File=\"core.xml\" Time=\"1789999990\" Reason=\"No space left\"/>"
    "<Plugin ID=\"3145728\" Name=\"camera\" File=\"camera.so\" Posted=\"100\" "
    "RefusedBound=\"4\" RefusedThrottling=\"6\" Deliveries=\"50\" "
    "BlocksKept=\"7\" Writes=\"50\" WriteTimeUs=\"2500000\" "
    "WriteLongestUs=\"900\" Stalls=\"1\" PacketsForwarded=\"8\" Sends=\"9\" "
    "Future=\"x\"/>"
    "<Plugin ID=\"-1\" Name=\"odd\" File=\"odd.so\"/>"
    "<Unknown Anything=\"at all\"/>"
    "</Statistics></kDVR>";

// The second plugin gives only ID, Name and File, so its zero `posted` shows that missing
// attributes keep their defaults. The Future attribute and the Unknown element must not cause a
// refusal.
TEST(StatisticsDocument, ReadsEveryFigureAndIgnoresWhatItDoesNotKnow) {
  Statistics s;
  std::string reason;
  ASSERT_TRUE(ParseStatistics(kDocument, &s, &reason)) << reason;
  EXPECT_EQ(s.time, 1790000000u);
  EXPECT_EQ(s.version, "19.09.1.0");
  EXPECT_EQ(s.uptimeMs, 123456u);
  EXPECT_EQ(s.intervalMs, 10000u);
  EXPECT_EQ(s.queueEvents, 3u);
  EXPECT_EQ(s.queueEventsHighest, 17u);
  EXPECT_EQ(s.queueBytes, 4096u);
  EXPECT_EQ(s.eventsDropped, 5u);
  EXPECT_EQ(s.consoleLinesDropped, 2u);
  EXPECT_EQ(s.heapBytes, 1048576u);
  EXPECT_EQ(s.heapLimitBytes, 268435456u);
  EXPECT_TRUE(s.throttling);
  EXPECT_EQ(s.packetsReceived, 10u);
  EXPECT_EQ(s.packetsSent, 11u);
  EXPECT_EQ(s.bytesReceived, 160u);
  EXPECT_EQ(s.bytesSent, 176u);
  EXPECT_EQ(s.sendsRefused, 1u);
  // ASSERT rather than EXPECT: indexing an empty vector below would be undefined behaviour.
  ASSERT_EQ(s.saveFailures.size(), 1u);
  EXPECT_EQ(s.saveFailures[0].file, "core.xml");
  EXPECT_EQ(s.saveFailures[0].time, 1789999990u);
  EXPECT_EQ(s.saveFailures[0].reason, "No space left");
  ASSERT_EQ(s.plugins.size(), 2u);
  const PluginFigures& p = s.plugins[0];
  // 3 * 1048576 = 3145728, the decimal ID in the document.
  EXPECT_EQ(p.id, 0x00300000);
  EXPECT_EQ(p.name, "camera");
  EXPECT_EQ(p.file, "camera.so");
  EXPECT_EQ(p.posted, 100u);
  EXPECT_EQ(p.refusedBound, 4u);
  EXPECT_EQ(p.refusedThrottling, 6u);
  EXPECT_EQ(p.deliveries, 50u);
  EXPECT_EQ(p.blocksKept, 7u);
  EXPECT_EQ(p.writes, 50u);
  EXPECT_EQ(p.writeTimeUs, 2500000u);
  EXPECT_EQ(p.writeLongestUs, 900u);
  EXPECT_EQ(p.stalls, 1u);
  EXPECT_EQ(p.packetsForwarded, 8u);
  EXPECT_EQ(p.sends, 9u);
  EXPECT_EQ(s.plugins[1].id, -1);
  EXPECT_EQ(s.plugins[1].posted, 0u);
}

// The largest value has 20 digits, so it sits at the edge of both the length test and the overflow
// test.
TEST(StatisticsDocument, FullRangeCountersAreRead) {
  Statistics s;
  std::string reason;
  ASSERT_TRUE(
      ParseStatistics("<kDVR><Statistics IntervalMs=\"1000\"><Queue "
                      "Dropped=\"18446744073709551615\"/></Statistics></kDVR>",
                      &s, &reason))
      << reason;
  EXPECT_EQ(s.eventsDropped, UINT64_MAX);
}

// A document cut anywhere is refused: never half read, never read past.
TEST(StatisticsDocument, EveryCutIsRefused) {
  // The document must end right at its last '>'. With a newline after it, the longest cut would
  // still be a complete document and the test would fail.
  const std::string whole(kDocument);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    Statistics s;
    std::string reason;
    EXPECT_FALSE(ParseStatistics(whole.substr(0, size), &s, &reason))
        << "cut at " << size;
  }
}

struct Refused {
  const char* name;
  std::string text;
  const char* reason;  // a part of the reason given
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refused.
// It prints the case's name in place of the text, which for TooLong is over 4 MiB.
void PrintTo(const Refused& refused, std::ostream* os) { *os << refused.name; }

// The interval is valid, so a refusal can come only from the plugin's attributes.
std::string WithPlugin(const std::string& attributes) {
  return "<kDVR><Statistics IntervalMs=\"10000\"><Plugin " + attributes +
         "/></Statistics></kDVR>";
}

class RefusedDocument : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedDocument, IsRefusedWithItsReason) {
  Statistics s;
  // A marker that must survive: a refused document leaves the caller's struct as it was.
  s.version = "untouched";
  std::string reason;
  EXPECT_FALSE(ParseStatistics(GetParam().text, &s, &reason));
  EXPECT_NE(reason.find(GetParam().reason), std::string::npos) << reason;
  EXPECT_EQ(s.version, "untouched");
}

// The closing tags stand at the very end, so half the text leaves kDVR and Statistics open.
const std::string kCut(kDocument, sizeof kDocument / 2);

// Cases without IntervalMs rely on the default being in range, or they would be refused for the
// interval instead. In TooDeep, kDVR is level 1, Statistics 2 and <a> 3, which puts <g/> at level
// 9, one past the limit. CounterBeyond64Bits is UINT64_MAX + 1, still 20 digits, so it reaches the
// overflow test and not the length test.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDocument,
    ::testing::Values(
        Refused{"Empty", "", "not XML"}, Refused{"CutInHalf", kCut, "not XML"},
        Refused{"CutInAUtf8Sequence", "<kDVR><Statistics Version=\"\xE2\x82",
                "not XML"},
        Refused{"OtherRoot", "<Other><Statistics/></Other>", "no kDVR"},
        Refused{"MemoryDocument", "<kDVR><Memory/></kDVR>",
                "no Statistics element"},
        Refused{"NegativeCounter",
                "<kDVR><Statistics><Queue Dropped=\"-1\"/></Statistics></kDVR>",
                "Queue Dropped: \"-1\" is not an unsigned number"},
        Refused{"SpaceInCounter",
                WithPlugin("ID=\"1\" Name=\"a\" Posted=\" 1\""),
                "Plugin Posted"},
        Refused{"HexCounter", WithPlugin("ID=\"1\" Name=\"a\" Writes=\"0x10\""),
                "Plugin Writes"},
        Refused{"CounterBeyond64Bits",
                "<kDVR><Statistics><Queue Bytes=\"18446744073709551616\"/>"
                "</Statistics></kDVR>",
                "beyond 64 bits"},
        Refused{"IdBeyond32Bits", WithPlugin("ID=\"2147483648\" Name=\"a\""),
                "Plugin ID"},
        Refused{"PluginWithoutId", WithPlugin("Name=\"a\""), "without an ID"},
        Refused{"PluginWithoutName", WithPlugin("ID=\"1\""), "without a Name"},
        Refused{"ThrottlingTwo",
                "<kDVR><Statistics><Memory Throttling=\"2\"/></Statistics>"
                "</kDVR>",
                "Throttling"},
        Refused{"IntervalZero", "<kDVR><Statistics IntervalMs=\"0\"/></kDVR>",
                "IntervalMs"},
        Refused{"IntervalOverAnHour",
                "<kDVR><Statistics IntervalMs=\"3600001\"/></kDVR>",
                "IntervalMs"},
        Refused{"TooDeep",
                "<kDVR><Statistics><a><b><c><d><e><f><g/></f></e></d></c>"
                "</b></a></Statistics></kDVR>",
                "nested more than 8"},
        Refused{"ManyAttributes",
                [] {
                  std::string text = "<kDVR><Statistics";
                  // a0 to a64 make 65 attributes, one over kMaxXmlAttributes.
                  for (int i = 0; i < 65; ++i) {
                    text += " a" + std::to_string(i) + "=\"1\"";
                  }
                  return text + "/></kDVR>";
                }(),
                "more than 64 attributes"},
        Refused{"TooLong", std::string(kMaxDocumentBytes + 1, ' '),
                "more than"}),
    [](const ::testing::TestParamInfo<Refused>& info) {
      // Becomes the end of the test's name, as in
      // Cases/RefusedDocument.IsRefusedWithItsReason/TooDeep, so names must be unique and hold
      // only letters, digits and underscores.
      return std::string(info.param.name);
    });

TEST(StatisticsDocument, AtMostOnePluginPerPluginNumber) {
  std::string text = "<kDVR><Statistics>";
  // `<=` makes 4097 plugins: 4096 fill the list and the last is refused. At about 28 bytes each
  // they take some 115 KB, far below kMaxDocumentBytes, so the size check does not answer first.
  for (std::size_t i = 0; i <= kMaxPlugins; ++i) {
    text += "<Plugin ID=\"" + std::to_string(i) + "\" Name=\"p\"/>";
  }
  text += "</Statistics></kDVR>";
  Statistics s;
  std::string reason;
  EXPECT_FALSE(ParseStatistics(text, &s, &reason));
  // The number is spelled out, so it has to follow kMaxPlugins by hand.
  EXPECT_NE(reason.find("more than 4096 plugins"), std::string::npos) << reason;
}

}  // namespace
}  // namespace vzprom

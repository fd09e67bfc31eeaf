/*
 * Compares escaped levels with exact expected strings and also asks libmosquitto whether a topic
 * built from each can be published, so that the escaping is held to the library's own rules. A
 * table covers chosen cases, an exhaustive loop covers short byte strings, and a last test covers
 * the check on settings text, which accepts or refuses but never rewrites.
 */
#include "topic_level.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>

namespace vzmqtt {
namespace {

// What libmosquitto and the broker take as one level of a topic to publish.
bool PublishableLevel(const std::string& level) {
  const std::string topic = "vz/rec-1/" + level + "/0x004";
  // A slash passes the topic check as a separator, so it is looked for in the level itself: one
  // there would split the level in two.
  return mosquitto_validate_utf8(topic.data(),
                                 static_cast<int>(topic.size())) ==
             MOSQ_ERR_SUCCESS &&
         mosquitto_pub_topic_check2(topic.data(), topic.size()) ==
             MOSQ_ERR_SUCCESS &&
         level.find('/') == std::string::npos;
}

TEST(TopicLevel, EscapesWhatATopicMayNotHoldAndKeepsTheRest) {
  const struct {
    std::string name;
    const char* level;
  } kCases[] = {
      {"heartbeat", "heartbeat"},
      {"a&b\"c", "a&b\"c"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xa5", "caf\xc3\xa9 \xf0\x9f\x8e\xa5"},
      {"a+b#c/d", "a%2Bb%23c%2Fd"},
      {"50%", "50%25"},
      {"50%25", "50%2525"},  // distinct from the name "50%"
      {"\x1b[32mok\nx", "%1B[32mok%0Ax"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"del\x7f", "del%7F"},
      {"c1\xc2\x85", "c1%C2%85"},            // U+0085, a control
      {"v\xff", "v%FF"},                     // not UTF-8
      {"cut\xe2\x82", "cut%E2%82"},          // cut short
      {"\xc0\xaf", "%C0%AF"},                // overlong '/'
      {"\xed\xa0\x80", "%ED%A0%80"},         // a surrogate
      {"\xef\xbf\xbe", "%EF%BF%BE"},         // U+FFFE
      {"\xef\xb7\x90", "%EF%B7%90"},         // U+FDD0
      {"\xf4\x90\x80\x80", "%F4%90%80%80"},  // beyond U+10FFFF
      {"", "_"},
  };
  for (const auto& c : kCases) {
    const std::string level = TopicLevel(c.name);
    EXPECT_EQ(level, c.level) << c.name;
    EXPECT_TRUE(PublishableLevel(level)) << level;
  }
}

TEST(TopicLevel, EverySingleAndPairOfBytesGivesAPublishableLevel) {
  // That makes 256 single bytes and 65536 pairs; ASSERT stops at the first failure instead of
  // reporting thousands.
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    ASSERT_TRUE(PublishableLevel(TopicLevel(one))) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two = one + static_cast<char>(b);
      ASSERT_TRUE(PublishableLevel(TopicLevel(two))) << a << " " << b;
    }
  }
}

TEST(TopicLevel, SettingsTextMustBeTopicText) {
  EXPECT_TRUE(IsTopicText("site/a b/\xc3\xa9"));
  // In turn U+007F, U+009F, a byte that is not UTF-8, and U+FFFF.
  for (const char* bad : {"a\x7f", "a\xc2\x9f", "\xff", "a\xef\xbf\xbf"}) {
    EXPECT_FALSE(IsTopicText(bad)) << bad;
  }
}

}  // namespace
}  // namespace vzmqtt

#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vzmqtt {
namespace {

TEST(BridgeUtf8, DecodesOneSequenceOrRefusesTheByte) {
  const struct {
    std::string text;
    std::size_t length;  // 0: refused
    uint32_t point;
  } kCases[] = {
      {"a", 1, 'a'},
      {std::string("\0", 1), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xef\xbf\xbf", 3, 0xffff},  // a noncharacter is still a character
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc3\xa9xyz", 2, 0xe9},  // only the first sequence
      {"\x80", 0, 0},            // a stray continuation byte
      {"\xbf\x80", 0, 0},
      {"\xc0\xaf", 0, 0},  // overlong '/'
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},      // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong U+FFFF
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf7\xbf\xbf\xbf", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},  // a five-byte form
      {"\xfe", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},  // cut short by the end
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x8e", 0, 0},
      {"\xc3(", 0, 0},  // a continuation byte missing
      {"\xe2(\xac", 0, 0},
      {"\xf0\x9f(\xa5", 0, 0},
  };
  for (const auto& c : kCases) {
    uint32_t point = 0xdeadbeef;
    EXPECT_EQ(DecodeUtf8(c.text, 0, &point), c.length)
        << testing::PrintToString(c.text);
    if (c.length != 0) {
      EXPECT_EQ(point, c.point) << testing::PrintToString(c.text);
    }
  }
}

TEST(BridgeUtf8, DecodesAtAnOffsetWithoutReadingPastTheEnd) {
  // The view ends inside a sequence the bytes behind it would complete.
  const std::string whole = "ab\xe2\x82\xac";
  uint32_t point = 0;
  EXPECT_EQ(DecodeUtf8(std::string_view(whole).substr(0, 4), 2, &point), 0u);
  EXPECT_EQ(DecodeUtf8(whole, 2, &point), 3u);
  EXPECT_EQ(point, 0x20acu);
}

TEST(BridgeUtf8, IsUtf8TakesWholeTextsOnly) {
  EXPECT_TRUE(IsUtf8(""));
  EXPECT_TRUE(IsUtf8("caf\xc3\xa9 \xf0\x9f\x8e\xa5"));
  EXPECT_TRUE(IsUtf8(std::string("a\0b", 3)));
  EXPECT_FALSE(IsUtf8("caf\xc3"));
  EXPECT_FALSE(IsUtf8("\xed\xa0\x80\xed\xb0\x80"));  // CESU-8 pair
  EXPECT_FALSE(IsUtf8("ok\xff"));
}

}  // namespace
}  // namespace vzmqtt

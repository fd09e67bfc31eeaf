#include "log/visible_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace vz;

namespace {

using namespace std::string_literals;

TEST(VisibleText, EscapesWhatATerminalWouldActOn) {
  const struct {
    std::string in;
    std::string shown;
  } cases[] = {
      {"plain text 50% \\x1b", "plain text 50% \\x1b"},
      {"", ""},
      {"a\nb", "a\\x0ab"},
      {"a\r\nforged: successfully started",
       "a\\x0d\\x0aforged: successfully started"},
      {"\x1b[32mgreen\x1b[0m", "\\x1b[32mgreen\\x1b[0m"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"tab\there", "tab\\x09here"},
      {"nul\0in"s, "nul\\x00in"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      // C1 controls in UTF-8: CSI (U+009B) and OSC (U+009D) start sequences.
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"\xc2\x9d"
       "0;title",
       "\\xc2\\x9d0;title"},
      {"\xc2\x80", "\\xc2\\x80"},
      // Valid UTF-8 passes, the first code point after C1 included.
      {"\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5",
       "\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
      {"\xef\xbf\xbd \xf4\x8f\xbf\xbf", "\xef\xbf\xbd \xf4\x8f\xbf\xbf"},
      // Invalid UTF-8: each bad byte, then the rest looked at afresh.
      {"\x80", "\\x80"},
      {"a\xbf"
       "b",
       "a\\xbfb"},
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate U+D800
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xf5\x80", "\\xf5\\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"\xe2\x82"
       "A",
       "\\xe2\\x82A"},
      {"\xc3\x1b[m", "\\xc3\\x1b[m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VisibleText(c.in), c.shown) << testing::PrintToString(c.in);
  }
}

TEST(VisibleText, StopsBeforeWhatDoesNotFitWhole) {
  const struct {
    std::string in;
    std::size_t capacity;
    std::string shown;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"ab\n", 5, "ab"},  // the escape needs four bytes
      {"ab\n", 6, "ab\\x0a"},
      {"a\xe2\x82\xac", 3, "a"},  // the euro sign needs three
      {"a\xe2\x82\xac", 4, "a\xe2\x82\xac"},
      {"\xc2\x9b", 7, ""},  // both bytes of a C1 control or neither
      {"x", 0, ""},
  };
  for (const auto& c : cases) {
    char out[16];
    const std::size_t n = CopyVisible(c.in, out, c.capacity);
    EXPECT_EQ(std::string(out, n), c.shown)
        << testing::PrintToString(c.in) << " in " << c.capacity;
  }
}

}  // namespace

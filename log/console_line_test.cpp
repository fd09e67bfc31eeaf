/*
 * Pins the console form of a log line byte for byte: time, name column, colour and text. The
 * colour bands are checked on LevelColour directly; the other tests go through Print, which
 * captures in memory what PrintConsoleLine writes, with At supplying the time of day. Several
 * tests pass level 101 with colour on, since a level outside 0 to 100 gives the plain form and
 * keeps colour codes out of the expected strings.
 */
#include "log/console_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace vz;

namespace {

std::string Print(const std::tm& utc, const char* name, int32_t level,
                  const char* text, bool colour) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  PrintConsoleLine(out, utc, name, level, text, colour);
  // Closing flushes the stream and settles `buffer` and `size`, so neither may be read before it;
  // the buffer stays the caller's to free.
  std::fclose(out);
  std::string line(buffer, size);
  std::free(buffer);
  return line;
}

std::tm At(int hour, int minute, int second) {
  std::tm utc{};
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return utc;
}

TEST(ConsoleLine, ColourBandsOfTwentyFive) {
  // Both sides of each boundary: 24 is still 5 while 25 is 2. Level 100 stays in the band of 75
  // instead of opening a fifth.
  const struct {
    int32_t level;
    int colour;
  } cases[] = {
      {0, 5},  {24, 5}, {25, 2}, {49, 2},  {50, 3},
      {74, 3}, {75, 1}, {99, 1}, {100, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelColour(c.level), c.colour) << "level " << c.level;
  }
}

TEST(ConsoleLine, ColouredFormWithinZeroToHundred) {
  // The escape code is 30 plus the value of LevelColour: level 25 gives 2, hence "32".
  const struct {
    int32_t level;
    const char* colour;
  } cases[] = {{0, "35"}, {25, "32"}, {50, "33"}, {75, "31"}, {100, "31"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Print(At(7, 5, 9), "core", c.level, "text", true),
              std::string("\x1b[") + c.colour +
                  "m07:05:09\x1b[36m core  \x1b[0m text\n")
        << "level " << c.level;
  }
}

TEST(ConsoleLine, PlainFormOutsideTheScaleOrWithoutColour) {
  const struct {
    int32_t level;
    bool colour;
  } cases[] = {{101, true},       {-1, true},  {INT32_MIN, true},
               {INT32_MAX, true}, {25, false}, {100, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Print(At(23, 59, 0), "core", c.level, "text", c.colour),
              "23:59:00 core   text\n")
        << "level " << c.level << " colour " << c.colour;
  }
}

TEST(ConsoleLine, NameTakesExactlySixColumns) {
  // Short names are padded and long ones cut, so the text starts at the same column even for an
  // empty name.
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {{"?", "?     "},
               {"core", "core  "},
               {"sixsix", "sixsix"},
               {"longername", "longer"},
               {"", "      "}};
  for (const auto& c : cases) {
    EXPECT_EQ(Print(At(0, 0, 0), c.name, 101, "x", true),
              std::string("00:00:00 ") + c.shown + " x\n")
        << c.name;
  }
}

TEST(ConsoleLine, TextIsNeverAFormat) {
  // Used as a format, this text would make %s, %d and %n take arguments that nobody passed.
  EXPECT_EQ(Print(At(1, 2, 3), "probe", 200, "50% done %s %d %n", false),
            "01:02:03 probe  50% done %s %d %n\n");
}

TEST(ConsoleLine, TextIsShownEscapedAndCutWhereALogLineEnds) {
  const std::string longText(600, 'a');
  const std::string escapes(600, '\n');
  std::string allEscaped;
  // The cut counts characters before escaping: 511 newlines are kept and show as 2044 characters.
  for (int i = 0; i < kLogTextCapacity - 1; ++i) allEscaped += "\\x0a";
  // In a name the escapes count towards the six columns. "ab" plus an escape fills them exactly;
  // "abc" plus one would need seven, so the escape is left out whole and spaces fill up. Width is
  // counted in bytes: the two-byte letter in the sixth name leaves no padding.
  const struct {
    std::string name, text, shown;
  } cases[] = {
      {"core", "a\nb\x1b[2J", "00:00:00 core   a\\x0ab\\x1b[2J\n"},
      {"x\ny", "t", "00:00:00 x\\x0ay t\n"},
      {"x\n", "t", "00:00:00 x\\x0a  t\n"},
      {"ab\x1b", "t", "00:00:00 ab\\x1b t\n"},
      {"abc\x1b", "t", "00:00:00 abc    t\n"},
      {"caf\xc3\xa9!", "t", "00:00:00 caf\xc3\xa9! t\n"},
      {"core", longText,
       "00:00:00 core   " + longText.substr(0, kLogTextCapacity - 1) + "\n"},
      {"core", escapes, "00:00:00 core   " + allEscaped + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Print(At(0, 0, 0), c.name.c_str(), 101, c.text.c_str(), true),
              c.shown)
        << testing::PrintToString(c.name) << " "
        << testing::PrintToString(c.text.substr(0, 20));
  }
}

}  // namespace

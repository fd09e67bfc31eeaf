/*
 * Builds a log line in a fixed buffer and writes it out. The time and padded name form a prefix,
 * the visible form of the text follows, and a line feed ends it. Printing formats on the stack,
 * then makes a single write.
 */
#include "log/console_line.h"

#include <cstring>
#include <string_view>

#include "log/module_names.h"

namespace vz {

int LevelColour(int32_t level) {
  static constexpr int kBandColours[] = {5, 2, 3, 1, 1};
  // The cast makes a negative level huge, so it takes the last band: 60 gives band 2, colour 3,
  // but -1 gives colour 1.
  uint32_t band = static_cast<uint32_t>(level) / 25;
  return kBandColours[band < 4 ? band : 4];
}

std::size_t FormatConsoleLine(char (&out)[kConsoleLineCapacity],
                              const std::tm& utc, const char* name,
                              int32_t level, const char* text, bool colour) {
  constexpr std::size_t kWidth = ModuleNames::kShownLength;
  char shown[kWidth + 1];
  std::size_t n = CopyVisible(name, shown, kWidth);
  std::memset(shown + n, ' ', kWidth - n);
  shown[kWidth] = '\0';

  int prefix;
  if (colour && static_cast<uint32_t>(level) <= 100) {
    prefix = std::snprintf(out, kConsoleLinePrefix,
                           "\x1b[3%dm%02d:%02d:%02d\x1b[36m %s\x1b[0m ",
                           LevelColour(level), utc.tm_hour % 100,
                           utc.tm_min % 100, utc.tm_sec % 100, shown);
  } else {
    prefix = std::snprintf(out, kConsoleLinePrefix, "%02d:%02d:%02d %s ",
                           utc.tm_hour % 100, utc.tm_min % 100,
                           utc.tm_sec % 100, shown);
  }
  std::size_t length = prefix < 0 ? 0 : static_cast<std::size_t>(prefix);
  // snprintf returns the length it wanted, so a cut prefix counts as the 31 bytes really written.
  if (length >= kConsoleLinePrefix) length = kConsoleLinePrefix - 1;
  // As many bytes as the logger leaves in a line, whoever filled the block.
  const std::string_view shownText(text, strnlen(text, kLogTextCapacity - 1));
  // The capacity less one keeps room for the line feed.
  length +=
      CopyVisible(shownText, out + length, kConsoleLineCapacity - 1 - length);
  // No terminator follows, so callers must go by the returned length.
  out[length++] = '\n';
  return length;
}

void PrintConsoleLine(std::FILE* out, const std::tm& utc, const char* name,
                      int32_t level, const char* text, bool colour) {
  char line[kConsoleLineCapacity];
  std::fwrite(line, 1, FormatConsoleLine(line, utc, name, level, text, colour),
              out);
}

}  // namespace vz

/*
 * Formats a log line for a stream and picks its timestamp colour from the level.
 */
#include "log/console_line.h"

int LevelColour(int32_t level) {
  static constexpr int kBandColours[] = {5, 2, 3, 1, 1};
  // A negative level wraps to a huge band, -1 to 171798691, which the clamp below sends to the
  // last entry.
  uint32_t band = static_cast<uint32_t>(level) / 25;
  return kBandColours[band < 4 ? band : 4];
}

void PrintConsoleLine(std::FILE* out, const std::tm& utc, const char* name,
                      int32_t level, const char* text, bool colour) {
  if (colour && static_cast<uint32_t>(level) <= 100) {
    std::fprintf(out, "\x1b[3%dm%02d:%02d:%02d\x1b[36m %-6.6s\x1b[0m %s\n",
                 LevelColour(level), utc.tm_hour, utc.tm_min, utc.tm_sec, name,
                 text);
  } else {
    std::fprintf(out, "%02d:%02d:%02d %-6.6s %s\n", utc.tm_hour, utc.tm_min,
                 utc.tm_sec, name, text);
  }
}

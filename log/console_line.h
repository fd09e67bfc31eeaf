// The console form of a log line.
#ifndef VZ_LOG_CONSOLE_LINE_H_
#define VZ_LOG_CONSOLE_LINE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "log/log_message.h"
#include "log/visible_text.h"

namespace vz {

// ANSI colour (30 + n) of a level's timestamp: bands of 25, 100 and above red.
int LevelColour(int32_t level);

// The longest console line: the coloured prefix, a text of the most bytes
// a log line holds with every byte escaped, and the line feed. A longer
// text is cut there.
constexpr std::size_t kConsoleLinePrefix = 32;
constexpr std::size_t kConsoleLineCapacity =
    kConsoleLinePrefix + (kLogTextCapacity - 1) * kVisibleByteLength + 1;

// Formats one line into `out`: "HH:MM:SS name__ text\n", coloured when
// `colour` is set and the level is within 0..100. The name takes six bytes,
// cut before a character that would not fit, padded with blanks. Name and
// text are shown as CopyVisible shows them, so neither can start a line of
// its own or drive the terminal. Returns the line's length.
std::size_t FormatConsoleLine(char (&out)[kConsoleLineCapacity],
                              const std::tm& utc, const char* name,
                              int32_t level, const char* text, bool colour);

// Writes one line formatted so, with one call, so that lines of different
// threads never interleave.
void PrintConsoleLine(std::FILE* out, const std::tm& utc, const char* name,
                      int32_t level, const char* text, bool colour);

}  // namespace vz

#endif  // VZ_LOG_CONSOLE_LINE_H_

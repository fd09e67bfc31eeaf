// The console form of a log line.
#ifndef VZ_LOG_CONSOLE_LINE_H_
#define VZ_LOG_CONSOLE_LINE_H_

#include <cstdint>
#include <cstdio>
#include <ctime>

// ANSI colour (30 + n) of a level's timestamp: bands of 25, 100 and above red.
int LevelColour(int32_t level);

// Writes one line, with one fprintf call so lines of different threads never
// interleave: "HH:MM:SS name__ text\n", coloured when `colour` is set and the
// level is within 0..100.
void PrintConsoleLine(std::FILE* out, const std::tm& utc, const char* name,
                      int32_t level, const char* text, bool colour);

#endif  // VZ_LOG_CONSOLE_LINE_H_

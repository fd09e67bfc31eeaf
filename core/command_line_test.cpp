/*
 * Runs a table of argument lists through ParseCommandLine and compares the help flag and pipe
 * number. Scan adds the executable name and the closing null pointer, and Describe names the
 * failing row.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ScanCase {
  std::vector<const char*> args;  // after the executable name
  bool help;
  int pipe;
};

CommandLine Scan(const std::vector<const char*>& args) {
  std::vector<const char*> argv{"vuzozor"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  // The closing null pointer is not counted in argc, as in main.
  return ParseCommandLine(static_cast<int>(argv.size()) - 1, argv.data());
}

std::string Describe(const std::vector<const char*>& args) {
  std::string text = "vuzozor";
  for (const char* arg : args) text += std::string(" '") + arg + "'";
  return text;
}

TEST(CommandLine, ScansDashArgumentsThenThePipeNumber) {
  // strtol yields 0 when no digits lead, so abc and the empty string give 0 rather than -1, while
  // -5 is skipped as a dash argument.
  const ScanCase cases[] = {
      {{}, false, -1},           {{"-x", "7"}, false, 7},
      {{"-x", "-y"}, false, -1}, {{"7", "-h"}, false, 7},
      {{"-h"}, true, -1},        {{"-help"}, true, -1},
      {{"-hx"}, true, -1},       {{"-x", "-h", "7"}, true, -1},
      {{"-H"}, false, -1},       {{"h"}, false, 0},
      {{"abc"}, false, 0},       {{""}, false, 0},
      {{"-"}, false, -1},        {{"-", "9"}, false, 9},
      {{"-5"}, false, -1},       {{"-5", "3"}, false, 3},
      {{"12abc"}, false, 12},    {{"12", "13"}, false, 12},
      {{"007"}, false, 7},       {{"2147483647"}, false, 2147483647},
  };
  for (const ScanCase& c : cases) {
    CommandLine line = Scan(c.args);
    EXPECT_EQ(line.helpRequested, c.help) << Describe(c.args);
    // After a help request the pipe number is not compared.
    if (!c.help) {
      EXPECT_EQ(line.pipeFd, c.pipe) << Describe(c.args);
    }
  }
}

}  // namespace

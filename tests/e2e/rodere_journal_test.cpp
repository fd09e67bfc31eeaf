// rodere's lines carry their priority: "<N>" for the journal, a date and a
// word otherwise; the core's lines keep their text.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/e2e/rodere_run.h"

namespace vz::vztest {
namespace {

// rodere run by a shell with `options`, one stream (`redirect`: ">" or "2>")
// into `file`, and JOURNAL_STREAM naming that file when `journal`, another
// file when not.
CoreOptions OnStream(const CoreSandbox& sandbox, const std::string& rodere,
                     const std::string& options, const std::string& redirect,
                     const std::string& file, bool journal) {
  return {.args = {"-c",
                   ": > \"$1\"; export JOURNAL_STREAM=$(stat -c %d:%i \"$2\"); "
                   "exec \"$0\" " +
                       options + " " + redirect + " \"$1\"",
                   rodere, file, journal ? file : sandbox.root()},
          .binary = "/bin/sh"};
}

// Runs rodere with its standard output in a file, JOURNAL_STREAM set to
// that file's device and inode when `journal`, to another's when not; the
// real core, with a plugin that logs at each level the core uses.
std::string RunIntoFile(bool journal) {
  CoreSandbox sandbox;
  sandbox.AddProbe("levels.so",
                   "id 0x00060001\n"
                   "on Open log 0 level zero\n"
                   "on Open log 25 level twenty-five\n"
                   "on Open log 50 level fifty %d\n"
                   "on Open log 100 level hundred\n"
                   "on Open log 101 level out of range\n");
  const std::string rodere = InstallRodere(sandbox);
  const std::string file = sandbox.root() + "/rodere.out";
  CoreProcess process(sandbox, OnStream(sandbox, rodere, "--stop-after 1.5",
                                        ">", file, journal));
  EXPECT_EQ(process.WaitExit(kLongWait), 0) << process.Errors();
  return sandbox.ReadFile(file);
}

// The one line of `output` that matches `pattern` whole.
int CountMatches(const std::string& output, const std::string& pattern) {
  const std::regex line(pattern);
  int count = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (std::regex_match(output.substr(start, end - start), line)) ++count;
    start = end + 1;
  }
  return count;
}

struct Expected {
  const char* priority;  // the journal's number
  const char* word;
  const char* rest;  // the line as the core wrote it, without colours
};

const std::vector<Expected> kLines = {
    {"7", "debug", R"(\d\d:\d\d:\d\d core   Core: Loaded plugin: levels\.so)"},
    {"7", "debug", R"(\d\d:\d\d:\d\d levels level zero)"},
    {"6", "info", R"(\d\d:\d\d:\d\d levels level twenty-five)"},
    {"4", "warning", R"(\d\d:\d\d:\d\d levels level fifty %d)"},
    {"2", "crit", R"(\d\d:\d\d:\d\d levels level hundred)"},
    {"6", "info", R"(\d\d:\d\d:\d\d levels level out of range)"},
    {"6", "info", R"(\d\d:\d\d:\d\d core   successfully started core .*)"},
    {"6", "info", R"(rodere: started the core \(pid \d+\))"},
    {"6", "info", R"(rodere: the core \(pid \d+\) exited with status 0)"},
};

TEST(RodereJournal, LinesCarryTheirPriorityForTheJournal) {
  const std::string output = RunIntoFile(true);
  for (const Expected& line : kLines) {
    EXPECT_EQ(CountMatches(output,
                           std::string("<") + line.priority + ">" + line.rest),
              1)
        << line.rest << " in\n"
        << output;
  }
  // Every line has its priority, and nothing else is in front of it.
  EXPECT_EQ(CountMatches(output, "<[0-7]>.*"), CountMatches(output, ".*"))
      << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos);
}

TEST(RodereJournal, LinesCarryDateAndWordOtherwise) {
  const std::string output = RunIntoFile(false);
  const std::string date = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} )";
  for (const Expected& line : kLines) {
    EXPECT_EQ(CountMatches(output, date + line.word + ": " + line.rest), 1)
        << line.rest << " in\n"
        << output;
  }
  EXPECT_EQ(CountMatches(output, "<[0-7]>.*"), 0) << output;
  EXPECT_EQ(CountMatches(output, date + "[a-z]+: .*"),
            CountMatches(output, ".*"))
      << output;
}

// Standard error is told apart from standard output: each is the journal's
// only when JOURNAL_STREAM names it.
TEST(RodereJournal, StandardErrorIsJudgedOnItsOwn) {
  CoreSandbox sandbox;
  const std::string rodere = InstallRodere(sandbox);
  const std::string errors = sandbox.root() + "/rodere.err";
  for (const bool journal : {true, false}) {
    CoreProcess process(sandbox, OnStream(sandbox, rodere, "--delay soon", "2>",
                                          errors, journal));
    EXPECT_EQ(process.WaitExit(kLongWait), 2);
    const std::string output = sandbox.ReadFile(errors);
    const std::string line =
        R"(rodere: bad --delay: soon \(want milliseconds from 0 to 1000000\))";
    EXPECT_EQ(CountMatches(output, journal ? "<3>" + line
                                           : R"(\d{4}-\d\d-\d\dT\d\d:\d\d:)"
                                             R"(\d\d[+-]\d{4} err: )" +
                                                 line),
              1)
        << output;
  }
}

}  // namespace
}  // namespace vz::vztest

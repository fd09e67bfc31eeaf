#include "core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vz;

namespace {

using Action = CommandLine::Action;

// Descriptors 0 to 9 are open; no other is.
bool FirstTenOpen(int fd) { return fd >= 0 && fd <= 9; }

CommandLine Scan(const std::vector<const char*>& args) {
  std::vector<const char*> argv{"vuzozor"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(argv.size()) - 1, argv.data(),
                          FirstTenOpen);
}

std::string Describe(const std::vector<const char*>& args) {
  std::string text = "vuzozor";
  for (const char* arg : args) text += std::string(" '") + arg + "'";
  return text;
}

TEST(CommandLine, ScansOptionsThenThePipeNumber) {
  struct ScanCase {
    std::vector<const char*> args;  // after the executable name
    Action action;
    int pipe;           // for kRun
    const char* error;  // part of the refusal, for kRefuse
  } cases[] = {
      {{}, Action::kRun, -1, ""},
      {{"7"}, Action::kRun, 7, ""},
      {{"007"}, Action::kRun, 7, ""},
      {{"0"}, Action::kRun, 0, ""},
      // What follows the pipe number is not examined.
      {{"7", "-h"}, Action::kRun, 7, ""},
      {{"7", "junk"}, Action::kRun, 7, ""},
      {{"-h"}, Action::kHelp, -1, ""},
      {{"-help"}, Action::kHelp, -1, ""},
      {{"-hx"}, Action::kHelp, -1, ""},
      {{"--help"}, Action::kHelp, -1, ""},
      {{"--help", "abc"}, Action::kHelp, -1, ""},
      {{"--version"}, Action::kVersion, -1, ""},
      {{"--version", "-h"}, Action::kVersion, -1, ""},
      // A request for help or the version wins over an unknown option.
      {{"-x", "-h", "7"}, Action::kHelp, -1, ""},
      {{"-x", "--version"}, Action::kVersion, -1, ""},
      {{"-x", "7"}, Action::kRefuse, -1, "unknown option '-x'"},
      {{"-x", "-y"}, Action::kRefuse, -1, "unknown option '-x'"},
      {{"-v"}, Action::kRefuse, -1, "unknown option '-v'"},
      {{"-H"}, Action::kRefuse, -1, "unknown option '-H'"},
      {{"--versions"}, Action::kRefuse, -1, "unknown option '--versions'"},
      {{"-"}, Action::kRefuse, -1, "unknown option '-'"},
      {{"-5"}, Action::kRefuse, -1, "unknown option '-5'"},
      {{"-5", "3"}, Action::kRefuse, -1, "unknown option '-5'"},
      {{"h"}, Action::kRefuse, -1, "'h' is not a descriptor number"},
      {{"abc"}, Action::kRefuse, -1, "'abc' is not a descriptor number"},
      {{""}, Action::kRefuse, -1, "'' is not a descriptor number"},
      {{"12abc"}, Action::kRefuse, -1, "'12abc' is not a descriptor number"},
      {{"+3"}, Action::kRefuse, -1, "'+3' is not a descriptor number"},
      {{" 3"}, Action::kRefuse, -1, "' 3' is not a descriptor number"},
      {{"3 "}, Action::kRefuse, -1, "'3 ' is not a descriptor number"},
      {{"0x3"}, Action::kRefuse, -1, "'0x3' is not a descriptor number"},
      // 2^32 + 3: a conversion that wraps would take it as descriptor 3.
      {{"4294967299"}, Action::kRefuse, -1, "is not a descriptor number"},
      {{"2147483648"}, Action::kRefuse, -1, "is not a descriptor number"},
      {{"99999999999999999999999"}, Action::kRefuse, -1, "not a descriptor"},
      {{"10"}, Action::kRefuse, -1, "descriptor 10 is not open"},
      {{"2147483647"}, Action::kRefuse, -1, "descriptor 2147483647 is not"},
      // The check and its print (the file for kPrint in `error`).
      {{"--check"}, Action::kCheck, -1, ""},
      {{"--check", "--print", "core.xml"}, Action::kPrint, -1, "core.xml"},
      {{"--print", "-x.xml", "--check"}, Action::kPrint, -1, "-x.xml"},
      {{"--check", "-h"}, Action::kHelp, -1, ""},
      {{"--check", "7"}, Action::kRefuse, -1, "--check takes no pipe: '7'"},
      {{"--check", "--print"}, Action::kRefuse, -1, "--print needs a file"},
      {{"--print", "core.xml"}, Action::kRefuse, -1, "goes with --check"},
      {{"--check", "--bogus"}, Action::kRefuse, -1, "unknown option '--bogus'"},
  };
  for (const ScanCase& c : cases) {
    CommandLine line = Scan(c.args);
    EXPECT_EQ(line.action, c.action) << Describe(c.args);
    if (c.action == Action::kRun) {
      EXPECT_EQ(line.pipeFd, c.pipe) << Describe(c.args);
    }
    if (c.action == Action::kPrint) {
      EXPECT_EQ(line.printFile, c.error) << Describe(c.args);
    }
    if (c.action == Action::kRefuse) {
      EXPECT_NE(line.error.find(c.error), std::string::npos)
          << Describe(c.args) << ": " << line.error;
    }
  }
}

TEST(CommandLine, ChecksTheProcessOwnDescriptors) {
  EXPECT_TRUE(DescriptorIsOpen(2));
  EXPECT_FALSE(DescriptorIsOpen(-1));
  EXPECT_FALSE(DescriptorIsOpen(1 << 30));
}

}  // namespace

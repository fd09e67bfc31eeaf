// A plugin whose every entry point fails, beside one that behaves: the core
// logs each failure it must (one line per failed call, with the values the
// plugin returned), logs none of those it must ignore, and keeps calling the
// failing plugin to the end.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

constexpr uint32_t kBadTarget = 0x12300000;  // plugin number 0x123

struct Failure {
  int32_t rc;
  int32_t error;
};

void PrintTo(const Failure& f, std::ostream* os) {
  *os << "rc " << f.rc << " error " << f.error;
}

std::string Words(const Failure& f) {
  return std::to_string(f.rc) + " " + std::to_string(f.error);
}

// What the core must print for one failed call of `what` ("write", ...).
std::string FailureLine(const std::string& file, const std::string& what,
                        const Failure& f) {
  return "plugin " + file + " " + what + " returned " + std::to_string(f.rc) +
         " error " + std::to_string(f.error);
}

// bad.so fails in every entry point, worker and reader threads included.
std::string BadConfig(const Failure& f) {
  std::string config = "id 0x01230005\nworker 1\nreader 1\nevents 1\n";
  for (const char* entry : {"Open", "Close", "Unload", "Write", "Ioctl",
                            "Worker", "Reader", "Read"}) {
    config += std::string("result ") + entry + " " + Words(f) + "\n";
  }
  return config;
}

// good.so gives bad.so two events, a configuration document and a direct
// request, and logs from its own Close to show the core still logs then.
const char kGoodConfig[] =
    "id 0x10\nevents 1\n"
    "on Open post 4 0 one\n"
    "on Open post 4 0 two\n"
    "on Open post 0x100 0 document\n"
    "on Open direct stream=5 4 0 request\n"
    "on Close log 25 good closing\n";

// Calls of `entry` that bad.so recorded with IOCTL code `code` (0: any).
std::size_t Calls(const std::vector<std::string>& log, const char* entry,
                  uint32_t code = 0) {
  std::size_t n = 0;
  for (const ProbeCall& call : CallsOf(log, entry)) {
    if (code == 0 || call.In<_IoctlParmsIn>().code == code) ++n;
  }
  return n;
}

class MisbehaveFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(MisbehaveFailures, EveryFailureIsLoggedOnceAndTheRunGoesOn) {
  const Failure f = GetParam();
  CoreSandbox sandbox;
  sandbox.AddProbe("bad.so", BadConfig(f));
  sandbox.AddProbe("good.so", kGoodConfig);
  // Rejected at Load: nothing else of it is ever called.
  sandbox.AddProbe("rejected.so", "id 0x30\nworker 1\nevents 1\nresult Load " +
                                      Words(f) + "\n");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  for (const char* payload : {"first", "second"}) {
    ASSERT_TRUE(SendToCore(core.supervisor(),
                           SupervisorPacket(5, kBadTarget, payload)));
  }
  const std::string bad = sandbox.pluginsDir() + "/bad.so.log";
  ASSERT_TRUE(WaitForFileText(bad, HexOf("second"), kLongWait));
  ASSERT_TRUE(WaitForFileText(bad, HexOf("request"), kLongWait));
  ASSERT_TRUE(WaitForFileText(bad, HexOf("two"), kLongWait));
  ASSERT_TRUE(SendToCore(core.supervisor(), SupervisorPacket(8, 0)));
  ASSERT_EQ(core.WaitExit(kLongWait), 0) << core.Errors();
  const std::string output = core.Output();

  // bad.so went through its whole life despite every failure.
  const std::vector<std::string> log = ProbeLog(sandbox, "bad.so");
  for (const char* entry :
       {"Load", "Worker", "Open", "Reader", "Close", "Unload"}) {
    EXPECT_EQ(Calls(log, entry), 1u) << entry;
  }
  EXPECT_NE(IndexOf(log, "Worker-end"), -1);
  EXPECT_NE(IndexOf(log, "Reader-end"), -1);
  EXPECT_EQ(Calls(log, "Write"), 2u);
  EXPECT_EQ(Calls(log, "Read"), 1u);
  EXPECT_EQ(Calls(log, "Ioctl", VZ_IOCTL_PACKET), 2u);
  EXPECT_GE(Calls(log, "Ioctl", VZ_IOCTL_CONFIG), 1u);
  EXPECT_EQ(ProbeLog(sandbox, "rejected.so").size(), 1u);

  // One line per failed call that the core examines, none for Open, the
  // worker, the reader or the carrier's Read; nothing about good.so.
  std::map<std::string, std::size_t> expected = {
      {FailureLine("rejected.so", "load", f), 1},
      {FailureLine("bad.so", "write", f), Calls(log, "Write")},
      {FailureLine("bad.so", "update config", f),
       Calls(log, "Ioctl", VZ_IOCTL_CONFIG)},
      {FailureLine("bad.so", "ipc ioctl", f),
       Calls(log, "Ioctl", VZ_IOCTL_PACKET)},
      {FailureLine("bad.so", "close", f), 1},
      {FailureLine("bad.so", "unload", f), 1},
  };
  std::map<std::string, std::size_t> printed;
  for (const std::string& line : LinesWith(output, " returned ")) {
    const std::string text = line.substr(line.find("plugin "));
    ++printed[text.substr(0, text.find('\r'))];
    const bool load = line.find(" load returned ") != std::string::npos;
    EXPECT_EQ(ColourOf(line), load ? kLevel100Colour : kLevel0Colour) << line;
  }
  EXPECT_EQ(printed, expected) << output;

  // Open's code is only recorded, in plugins.xml.
  const std::vector<std::string> report = LinesWith(
      sandbox.ReadFile(sandbox.workDir() + "/plugins.xml"), "\"bad.so\"");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("OpenCode=\"" + std::to_string(f.rc) + "\""),
            std::string::npos)
      << report[0];
  EXPECT_EQ(LinesWith(output, " good  \x1b[0m good closing").size(), 1u);
  EXPECT_TRUE(LinesWith(output, "leaked").empty()) << output;
  EXPECT_EQ(core.Errors(), "");
  EXPECT_NE(IndexOf(ProbeLog(sandbox, "good.so"), "Write-data " + HexOf("two")),
            -1);
}

std::string CaseName(const ::testing::TestParamInfo<Failure>& info) {
  static const char* const kNames[] = {"ResultOnly", "ErrorWordOnly",
                                       "BothExtreme"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(ResultsAndErrorWords, MisbehaveFailures,
                         ::testing::Values(Failure{-1, 0}, Failure{0, 7},
                                           Failure{2147483647,
                                                   -2147483647 - 1}),
                         CaseName);

}  // namespace
}  // namespace vz::vztest

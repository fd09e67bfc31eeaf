// The core's crash report, end to end: the real core with a plugin that
// crashes, its console on a terminal the test holds, the supervisor pipe a
// socket pair. Each case reads the report's first line (what, on which
// thread, in which plugin and entry point), a backtrace line naming the
// plugin's crashing function, and the signal the core died of.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"

namespace vz::vztest {
namespace {

struct CrashCase {
  const char* plugin;     // crash_<mode>.so in the test's plugin directory
  bool sendPacket;        // the crash comes with a packet for number 0x031
  int signal;             // what the core dies of
  const char* firstLine;  // the start of the report's first line
  const char* frame;      // a backtrace frame of the plugin's, by symbol
  bool deep = false;      // the backtrace is longer than a report shows
};

const CrashCase kCases[] = {
    {"crash_write.so", false, SIGSEGV,
     "crash: signal SIGSEGV (SEGV_MAPERR, fault address 0x0) on the dispatch "
     "thread in plugin 'crash_write.so' (Write); the address 0x",
     "(CrashInWrite+0x"},
    {"crash_worker.so", false, SIGSEGV,
     "crash: signal SIGSEGV (SEGV_MAPERR, fault address 0x0) on the worker "
     "thread in plugin 'crash_worker.so' (IOCTL); the address 0x",
     "(CrashInWorker+0x"},
    {"crash_packet.so", true, SIGSEGV,
     "crash: signal SIGSEGV (SEGV_MAPERR, fault address 0x0) on the packet "
     "thread in plugin 'crash_packet.so' (IOCTL); the address 0x",
     "(CrashInPacket+0x"},
    {"crash_overflow.so", false, SIGSEGV, "crash: signal SIGSEGV (",
     "(OverflowInWorker+0x", true},
    {"crash_throw.so", false, SIGABRT,
     "crash: std::terminate on the worker thread in plugin 'crash_throw.so' "
     "(IOCTL) with an exception of type std::runtime_error: the crashy "
     "plugin gave up",
     "(ThrowInWorker+0x"},
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.plugin; }

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  static void SetUpTestSuite() {
    // The crashes are the point: no core files of them. The limit is this
    // process's, inherited by the cores it starts.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
};

// The part of the console line after the core's prefix.
std::vector<std::string> ReportLines(const std::string& output) {
  std::vector<std::string> lines;
  for (const std::string& line : LinesWith(output, "crash: ")) {
    std::string text = line.substr(line.find("crash: "));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
      text.pop_back();
    }
    lines.push_back(text);
  }
  return lines;
}

TEST_P(CrashReportTest, NamesSignalThreadPluginEntryAndFrameThenDies) {
  const CrashCase& c = GetParam();
  CoreSandbox sandbox;
  CopyFile(std::string(VZ_TEST_CRASH_PLUGINS_DIR) + "/" + c.plugin,
           sandbox.pluginsDir() + "/" + c.plugin);
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = c.sendPacket});
  if (c.sendPacket) {
    ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
    ASSERT_TRUE(SendToCore(core.supervisor(), SupervisorPacket(1, 0x03100000)));
  }
  ASSERT_EQ(core.WaitExit(kLongWait), 128 + c.signal) << core.Output();
  // The pty may still hold the last lines when the exit is seen.
  const bool cut = core.WaitForOutput("crash: #3 ", kStepWait);
  const std::vector<std::string> report = ReportLines(core.Output());
  ASSERT_TRUE(cut && !report.empty()) << core.Output();

  EXPECT_EQ(report[0].rfind(c.firstLine, 0), 0u) << report[0];
  // One report: the default action that follows makes no second one.
  std::size_t firstLines = 0, plugin = 0;
  for (const std::string& line : report) {
    if (line.rfind("crash: signal", 0) == 0 ||
        line.rfind("crash: std::terminate", 0) == 0) {
      ++firstLines;
    }
    if (line.rfind("crash: #", 0) == 0 &&
        line.find(c.frame) != std::string::npos &&
        line.find(std::string("in '") + c.plugin + "'+0x") !=
            std::string::npos) {
      ++plugin;
    }
  }
  EXPECT_EQ(firstLines, 1u) << core.Output();
  // No more than rodere keeps of a report.
  EXPECT_LE(report.size(), 64u);
  EXPECT_EQ(report.back() == "crash: the backtrace is cut after 62 frames",
            c.deep)
      << report.back();
  EXPECT_GE(plugin, 1u) << core.Output();
}

INSTANTIATE_TEST_SUITE_P(Plugins, CrashReportTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.plugin;
                           name = name.substr(6, name.size() - 9);
                           name[0] = static_cast<char>(name[0] - 'a' + 'A');
                           return name;
                         });

}  // namespace
}  // namespace vz::vztest

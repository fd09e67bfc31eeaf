// vuzozor-inspect on the example plugins and on plugins with one fault each
// (tests/inspector/faulty_plugin.c): what it reports, what it rejects, and
// that a plugin that crashes or hangs takes only the inspector's child along.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"

namespace vztest {
namespace {

std::string Example(const std::string& name) {
  return std::string(VZ_TEST_EXAMPLES_DIR) + "/" + name;
}

std::string Faulty(const std::string& fault) {
  return std::string(VZ_TEST_FAULTY_PLUGINS_DIR) + "/fault_" + fault + ".so";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Inspector : public ::testing::Test {
 protected:
  struct Run {
    int status = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
  };

  Run Inspect(std::vector<std::string> args) {
    CoreProcess inspector(
        sandbox_, {.args = std::move(args), .binary = VZ_TEST_INSPECTOR});
    Run run;
    run.status = inspector.WaitExit(kSlowWait);
    run.output = inspector.Output();
    run.errors = inspector.Errors();
    return run;
  }

  // A copy of `from` in the sandbox, named `name`.
  std::string Copy(const std::string& from, const std::string& name) {
    const std::string to = sandbox_.root() + "/" + name;
    std::filesystem::copy_file(from, to);
    return to;
  }

  CoreSandbox sandbox_;
};

TEST_F(Inspector, ReportsWhatTheCoreSeesOfTheExamples) {
  const Run run = Inspect(
      {Example("heartbeat.so"), Example("console.so"), Example("echo.so")});
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {
           "heartbeat.so: accepted\n",
           "  entry points   Load Unload Open Close IOCTL (no Read Write Seek)",
           "  identifier     0x00100000, plugin number 0x010 (packets with "
           "target 0x010xxxxx)",
           "  flags          worker yes, reader no, events no",
           "  Load           returned 0, error 0, ",
           "console.so: accepted\n",
           "  flags          worker no, reader no, events yes",
           "  subscriptions  0x001=00000000  0x002=00000000  0x004=02000110",
           "                 0x040=02000002  0x080=00000000  0x400=00000000",
           "echo.so: accepted\n",
           "  close key      0x00000010",
           "3 plugins: 3 accepted, 0 rejected",
       }) {
    EXPECT_TRUE(Contains(run.output, line)) << line << "\n" << run.output;
  }
}

TEST_F(Inspector, RejectsWhatTheCoreWouldReject) {
  sandbox_.WriteFile("text.so",
                     "not a library, just text long enough to "
                     "hold an ELF header and then some more\n");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {Faulty("core_id"), "identifier 0x80000000 is the core's own"},
      {Faulty("failing_load"), "Load returned 0, error 7: the core rejects"},
      {Faulty("no_load"), "no Load entry point"},
      {Faulty("undefined_symbol"), "undefined symbol: vz_missing_function"},
      {Faulty("exit_in_load"), "ended the process in Load (exit status 3)"},
      {sandbox_.root() + "/missing.so", "No such file or directory"},
      {sandbox_.root() + "/text.so", "invalid ELF header"},
      {Copy(Example("echo.so"), "echo.so.1"), "name ends in \".so\""},
  };
  for (const auto& c : cases) {
    const Run run = Inspect({c.path});
    const std::string name = std::filesystem::path(c.path).filename();
    EXPECT_EQ(run.status, 1) << c.path << "\n" << run.output;
    EXPECT_TRUE(Contains(run.output, name + ": rejected\n")) << run.output;
    EXPECT_TRUE(Contains(run.output, "  error: ")) << run.output;
    EXPECT_TRUE(Contains(run.output, c.error)) << c.error << "\n" << run.output;
  }
}

TEST_F(Inspector, ACrashInLoadEndsOnlyTheChildProcess) {
  const Run run = Inspect({Faulty("crash_in_load"), Example("heartbeat.so")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Contains(run.output, "fault_crash_in_load.so: rejected\n"));
  EXPECT_TRUE(Contains(run.output, "  Load           did not return"));
  // A plain build dies of SIGSEGV; a sanitizer catches it and ends the
  // process itself.
  EXPECT_TRUE(Contains(run.output, "error: crashed in Load: signal ") ||
              Contains(run.output, "error: ended the process in Load"))
      << run.output;
  EXPECT_TRUE(Contains(run.output, "heartbeat.so: accepted\n")) << run.output;
  EXPECT_TRUE(Contains(run.output, "2 plugins: 1 accepted, 1 rejected"));
}

TEST_F(Inspector, WarnsAboutWhatTheCoreWouldTripOver) {
  const struct {
    std::string path;
    std::vector<std::string> warnings;
  } cases[] = {
      {Faulty("missing_write"),
       {"wantsEvents is set but it has no Write: the core delivers it no "
        "events"}},
      {Faulty("odd_subscription"),
       {"identifier 0: the events and log lines it sends",
        "the subscription word for kind 0x004 has bit 0x01000000"}},
  };
  for (const auto& c : cases) {
    const Run run = Inspect({c.path});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, ": accepted, ")) << run.output;
    for (const std::string& warning : c.warnings) {
      EXPECT_TRUE(Contains(run.output, "  warning: " + warning))
          << warning << "\n"
          << run.output;
    }
  }
}

TEST_F(Inspector, TwoPluginsWithOneIdentifierRejectTheLater) {
  const Run run = Inspect({Copy(Example("heartbeat.so"), "a.so"),
                           Copy(Example("heartbeat.so"), "b.so")});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.output, "a.so: accepted\n")) << run.output;
  EXPECT_TRUE(Contains(run.output, "b.so: rejected\n")) << run.output;
  EXPECT_TRUE(Contains(run.output, "identifier 0x00100000 is also a.so's"));
}

TEST_F(Inspector, ShowsTheLinesAndCallsOfLoad) {
  const Run run = Inspect({Faulty("chatty_load")});
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {
           "  log            level 25: hello from Load",
           "  log            level 0: a level-0 line",
           "  core call      event, kinds 0x004 class 0x00000100, 4 bytes",
           "  core call      send to the supervisor, 4 bytes",
       }) {
    EXPECT_TRUE(Contains(run.output, line)) << line << "\n" << run.output;
  }
  // What the plugin itself prints stays off the report.
  EXPECT_FALSE(Contains(run.output, "this goes to standard output"));
  EXPECT_TRUE(Contains(run.errors, "this goes to standard output"));
}

TEST_F(Inspector, LifecycleRunsThreadsOpenCloseAndUnload) {
  const Run run =
      Inspect({"--lifecycle", Example("heartbeat.so"), Example("echo.so")});
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {
           "  worker         returned 0, ",
           "  reader         returned 0, ",
           "  Open           returned 0, ",
           "  Close          returned 0, error 0, ",
           "  Unload         returned 0, error 0, ",
       }) {
    EXPECT_TRUE(Contains(run.output, line)) << line << "\n" << run.output;
  }
}

TEST_F(Inspector, LifecycleCatchesAThreadThatIgnoresClose) {
  const Run run =
      Inspect({"--lifecycle", "--timeout", "1", Faulty("hang_after_close")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Contains(run.output,
                       "error: its worker thread did not return within 1 s "
                       "of Close: the core would wait for it for ever"))
      << run.output;
}

TEST_F(Inspector, JsonHasOneObjectPerPluginAndLine) {
  const Run run = Inspect({"--json", Example("heartbeat.so"), Faulty("core_id"),
                           Faulty("chatty_load")});
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << run.output;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  for (const char* part :
       {"\"file\":\"heartbeat.so\"", "\"verdict\":\"accepted\"",
        "\"pluginId\":\"0x00100000\"", "\"pluginNumber\":\"0x010\"",
        "\"wantsWorker\":true"}) {
    EXPECT_TRUE(Contains(lines[0], part)) << part << "\n" << lines[0];
  }
  EXPECT_TRUE(Contains(lines[1], "\"verdict\":\"rejected\"")) << lines[1];
  EXPECT_TRUE(Contains(lines[1],
                       "{\"severity\":\"error\",\"text\":\"identifier "
                       "0x80000000 is the core's own"))
      << lines[1];
  EXPECT_TRUE(Contains(lines[2],
                       "{\"level\":25,\"source\":\"0x00A00000\","
                       "\"text\":\"hello from Load\"}"))
      << lines[2];
}

TEST_F(Inspector, UsageErrorsAndHelp) {
  EXPECT_EQ(Inspect({}).status, 2);
  EXPECT_EQ(Inspect({"--timeout", "soon", Example("echo.so")}).status, 2);
  const Run help = Inspect({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--lifecycle", "--json", "--timeout", "--help"}) {
    EXPECT_TRUE(Contains(help.output, option)) << option;
  }
}

}  // namespace
}  // namespace vztest

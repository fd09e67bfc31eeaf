// vuzozor-inspect on the example plugins and on plugins with one fault each
// (tests/inspector/faulty_plugin.c): what it reports, what it rejects, and
// that a plugin that crashes or hangs takes only the inspector's child along.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// Joins by plain concatenation, so callers give the full file name: Example("echo.so") is the
// examples directory followed by "/echo.so". Nothing checks here that the file exists; a missing
// one shows up as a failed inspection.
std::string Example(const std::string& name) {
  return std::string(VZ_TEST_EXAMPLES_DIR) + "/" + name;
}

// Takes the bare fault name and adds prefix and suffix: Faulty("leak") ends in "/fault_leak.so".
// The report names a plugin by its file name, which is why the tests look for texts such as
// "fault_crash_in_load.so: rejected".
std::string Faulty(const std::string& fault) {
  return std::string(VZ_TEST_FAULTY_PLUGINS_DIR) + "/fault_" + fault + ".so";
}

// Lives in the same directory as the faulty plugins but has no "fault_" prefix, so Faulty cannot
// build its path.
std::string RunProbe() {
  return std::string(VZ_TEST_FAULTY_PLUGINS_DIR) + "/run_probe.so";
}

// An exact, case-sensitive substring test. The number of spaces in an expected text therefore
// counts, and a newline at its start or end ties it to a line boundary; an empty `part` is found
// in any text.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The trace lines of `output` that contain `part`, in their order.
std::vector<std::string> TraceWith(const std::string& output,
                                   const std::string& part) {
  // Stays empty when nothing matches, so callers can test for absence with empty() and for
  // repetition with size().
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 looks at the start of the line alone, so this is a starts-with test. A
    // trace line is told from the rest of the report by its four-space indent together with the "
    // ms  " after its time; report lines with a two-space indent drop out.
    if (line.rfind("    ", 0) == 0 && Contains(line, " ms  ") &&
        Contains(line, part)) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Where `part` first is in the trace, or npos.
std::size_t TracePosition(const std::string& output, const std::string& part) {
  // The search starts at the heading, so the same words in the report above the trace do not
  // count. The result is an offset into the whole output, which lets two results be compared to
  // tell which line came first. npos is the largest size_t and would pass as "later than
  // everything", so a position must be known to be found before it stands on the greater side.
  const std::size_t trace = output.find("\n  trace\n");
  return trace == std::string::npos ? trace : output.find(part, trace);
}

// googletest builds a new fixture object for each test, so each test starts with its own sandbox,
// while the runs inside one test share it and see the files written before them.
class Inspector : public ::testing::Test {
 protected:
  // What one finished inspector left behind. The tests rely on three exit statuses: 0 when the
  // plugins are accepted, with or without warnings, 1 when one is rejected or fails, and 2 when
  // the command line is refused.
  struct Run {
    int status = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
  };

  // The inspector with `args`, or `binary` (valgrind, say) with them.
  Run Inspect(std::vector<std::string> args,
              std::string binary = VZ_TEST_INSPECTOR) {
    // Designated initializers have to follow the order in which the options' members are declared,
    // so .args stays before .binary. Both strings and arguments were taken by value and are moved
    // on, so neither may be used after this.
    CoreProcess inspector(
        sandbox_, {.args = std::move(args), .binary = std::move(binary)});
    Run run;
    // The wait comes first so that both streams are read after the process has ended, when the
    // whole report has been written.
    run.status = inspector.WaitExit(kSlowWait);
    run.output = inspector.Output();
    run.errors = inspector.Errors();
    return run;
  }

  // A copy of `from` in the sandbox, named `name`.
  std::string Copy(const std::string& from, const std::string& name) {
    // A copy gives the test a file whose name, mode and owner it can change without touching the
    // built plugin.
    const std::string to = sandbox_.root() + "/" + name;
    // Without copy options copy_file throws when the target exists, so a test must use each name
    // once.
    std::filesystem::copy_file(from, to);
    return to;
  }

  // Shared by Inspect, which starts the process in it, and Copy, which puts files under its root.
  // It must outlive each CoreProcess made with it; those are locals of a function, so it does.
  CoreSandbox sandbox_;
};

TEST_F(Inspector, ReportsWhatTheCoreSeesOfTheExamples) {
  // Three plugins in one run, so the closing count can be checked along with each plugin's own
  // part.
  const Run run = Inspect(
      {Example("heartbeat.so"), Example("console.so"), Example("echo.so")});
  EXPECT_EQ(run.status, 0) << run.output;
  // Adjacent literals join into one string, so an entry of several lines also checks that they
  // follow one another directly. The plugin number is the identifier shifted right by 16 bits, and
  // a packet's target carries it in its top 12 bits: 0x00100000 gives 0x010, so targets are
  // 0x010xxxxx.
  for (const char* line : {
           "heartbeat.so: accepted\n",
           "  name           heartbeat\n  version        1.0\n",
           "  posts          kinds 0x004 class 0x00000100\n"
           "                 kinds 0x040 class 0x01000002\n"
           "  takes          none\n",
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
  // The text is 78 bytes, more than the 64 of a 64-bit ELF header. A file shorter than the header
  // would make the loader complain of its length, not of "invalid ELF header" as expected below.
  sandbox_.WriteFile("text.so",
                     "not a library, just text long enough to "
                     "hold an ELF header and then some more\n");
  // Each row pairs a file with a piece of the message that must explain its rejection. missing.so
  // is never created, and echo.so.1 is a plugin accepted elsewhere under its own name, so its new
  // name alone is what gets it rejected.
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
  // One run for each file, so status 1 and the error line can come from no other plugin.
  for (const auto& c : cases) {
    const Run run = Inspect({c.path});
    // The report heads each plugin with its file name without the directory, so the path is cut
    // down before it is compared.
    const std::string name = std::filesystem::path(c.path).filename();
    EXPECT_EQ(run.status, 1) << c.path << "\n" << run.output;
    EXPECT_TRUE(Contains(run.output, name + ": rejected\n")) << run.output;
    EXPECT_TRUE(Contains(run.output, "  error: ")) << run.output;
    EXPECT_TRUE(Contains(run.output, c.error)) << c.error << "\n" << run.output;
  }
}

TEST_F(Inspector, ACrashInLoadEndsOnlyTheChildProcess) {
  // The crashing plugin goes first: that heartbeat.so is still inspected afterwards shows that the
  // inspector itself survived the crash.
  const Run run = Inspect({Faulty("crash_in_load"), Example("heartbeat.so")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Contains(run.output, "fault_crash_in_load.so: rejected\n"));
  // The Load line is still written for a call that never came back, so the report shows how far
  // the plugin got.
  EXPECT_TRUE(Contains(run.output, "  Load           did not return"));
  // A plain build dies of SIGSEGV; a sanitizer catches it and ends the
  // process itself.
  EXPECT_TRUE(Contains(run.output, "error: crashed in Load: signal ") ||
              Contains(run.output, "error: ended the process in Load"))
      << run.output;
  EXPECT_TRUE(Contains(run.output, "heartbeat.so: accepted\n")) << run.output;
  // The total counts the crashed plugin as rejected, not as left out, and one rejection is enough
  // for status 1.
  EXPECT_TRUE(Contains(run.output, "2 plugins: 1 accepted, 1 rejected"));
}

// valgrind finds a write after free as the child goes on and a leak as it
// ends, after its report: the status the child ends with fails the run all
// the same, and a clean child keeps 0.
TEST_F(Inspector, AFailedExitAfterTheReportFailsTheRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GTEST_SKIP returns from the test body, so nothing below it runs in such a build.
  GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#endif
  const std::string valgrind = "/usr/bin/valgrind";
  // X_OK asks whether this user may execute the file, so a missing valgrind and one that cannot be
  // run both skip the test.
  if (access(valgrind.c_str(), X_OK) != 0) GTEST_SKIP() << "no valgrind";
  // 32-bit programs need the i386 C library's debugging symbols as well.
  if (sizeof(void*) == 4) GTEST_SKIP() << "not for a 32-bit build";
  // The first row is the control: without a plugin that gives no finding, a status that was always
  // 1 would go unnoticed.
  const struct {
    std::string plugin;
    std::string finding;  // empty: none
  } cases[] = {
      {Example("echo.so"), ""},
      {Faulty("write_after_free"), "Invalid write of size 1"},
      {Faulty("leak"), "64 bytes in 1 blocks are definitely lost"},
  };
  for (const auto& c : cases) {
    // valgrind is the program started here, so its own options come first, then the inspector's
    // path and the inspector's arguments. --error-exitcode=99 makes a process with findings end
    // with 99, --leak-check=full makes definite leaks count as findings, and -q keeps valgrind
    // silent when there are none.
    const Run run = Inspect({"-q", "--leak-check=full", "--error-exitcode=99",
                             VZ_TEST_INSPECTOR, "--lifecycle", c.plugin},
                            valgrind);
    const std::string name = std::filesystem::path(c.plugin).filename();
    // The core would accept it: the report says so whatever valgrind found.
    EXPECT_TRUE(Contains(run.output, name + ": accepted\n")) << run.output;
    // The clean plugin must leave standard error empty as well; this works because of -q, without
    // which valgrind prints its banner there.
    if (c.finding.empty()) {
      EXPECT_EQ(run.status, 0) << run.errors;
      EXPECT_EQ(run.errors, "");
      continue;
    }
    // The status is 1 and not 99: 99 is how the child ended, and the inspector turns that into its
    // own failure status.
    EXPECT_EQ(run.status, 1) << name << "\n" << run.errors;
    EXPECT_TRUE(Contains(run.errors, c.finding)) << run.errors;
    // This message names the plugin by the path given on the command line, unlike the report,
    // which uses the file name; hence c.plugin here and `name` above.
    EXPECT_TRUE(
        Contains(run.errors, "vuzozor-inspect: " + c.plugin +
                                 ": the process that inspected it exited with "
                                 "status 99 after its report"))
        << run.errors;
  }
}

TEST_F(Inspector, WarnsAboutWhatTheCoreWouldTripOver) {
  // A row may list several warnings, and each of them must be in the one report of its plugin.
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
    // Warnings leave the status at 0; a script that tests the exit status alone does not see them.
    EXPECT_EQ(run.status, 0) << run.output;
    // The comma matters: a plugin with warnings is headed "accepted, 1 warning" and the like, one
    // without any "accepted" and a line end.
    EXPECT_TRUE(Contains(run.output, ": accepted, ")) << run.output;
    for (const std::string& warning : c.warnings) {
      EXPECT_TRUE(Contains(run.output, "  warning: " + warning))
          << warning << "\n"
          << run.output;
    }
  }
}

// What a plugin says of itself (VZ_PLUGIN_DESCRIPTION), in text and JSON;
// a plugin without a description has none and no warning for it.
TEST_F(Inspector, ShowsTheDescriptionAPluginExports) {
  // console.so goes second on purpose, so that everything after its heading belongs to it; the
  // check for a missing name line further down depends on that.
  const Run text = Inspect({Faulty("described"), Example("console.so")});
  EXPECT_EQ(text.status, 0) << text.output;
  // The entry from "name" to "entry points" is one unbroken string, so an extra, missing or
  // reordered line between them fails it. The class 0x00000300 it claims to take is what brings
  // the single warning.
  for (const char* line : {
           "fault_described.so: accepted, 1 warning\n"
           "  path           ",
           "\n  name           described\n"
           "  version        2.1\n"
           "  description    Answers gated events with a status\n"
           "  posts          kinds 0x004 class 0x00000100\n"
           "                 kinds 0x040 class 0x01000002\n"
           "  takes          kinds 0x001 class 0x00000200\n"
           "                 kinds 0x008 class 0x00000300\n"
           "                 kinds 0x100 class 0x00000010\n"
           "  entry points   ",
           "  warning: its description says it takes kinds 0x008 class "
           "0x00000300, but no subscription word of those kinds matches that "
           "class: the core delivers it none of them",
           "console.so: accepted\n  path           ",
       }) {
    EXPECT_TRUE(Contains(text.output, line)) << line << "\n" << text.output;
  }
  // Searching from console.so's heading skips the name line of the described plugin above it,
  // which would otherwise be found.
  const std::size_t console = text.output.find("console.so: accepted");
  EXPECT_EQ(text.output.find("  name ", console), std::string::npos)
      << text.output;

  const Run json =
      Inspect({"--json", Faulty("described"), Example("console.so")});
  // The description is compared as one string, so the order of the keys and the absence of spaces
  // are part of what is checked. Kinds and classes are strings in hexadecimal, with three and
  // eight digits, not JSON numbers.
  EXPECT_TRUE(
      Contains(json.output,
               "\"description\":{\"name\":\"described\",\"version\":\"2.1\","
               "\"summary\":\"Answers gated events with a status\","
               "\"posts\":[{\"kinds\":\"0x004\",\"class\":\"0x00000100\"},"
               "{\"kinds\":\"0x040\",\"class\":\"0x01000002\"}],"
               "\"takes\":[{\"kinds\":\"0x001\",\"class\":\"0x00000200\"},"
               "{\"kinds\":\"0x008\",\"class\":\"0x00000300\"},"
               "{\"kinds\":\"0x100\",\"class\":\"0x00000010\"}]}"))
      << json.output;
  EXPECT_TRUE(Contains(json.output, "\"file\":\"console.so\""));
  // A plugin without a description still has the key, with null as its value, so a reader of the
  // JSON need not test whether the key exists.
  EXPECT_TRUE(Contains(json.output, "\"description\":null")) << json.output;
}

// A description the inspector cannot read is a warning, never a crash of
// the child, and the plugin is accepted as the core would accept it.
TEST_F(Inspector, ADescriptionThatCannotBeReadIsAWarning) {
  // The two rows fail at different depths: in the first the description itself can be read but
  // pointers in it lead nowhere, in the second its size word is already wrong.
  const struct {
    std::string path;
    std::vector<std::string> warnings;
  } cases[] = {
      {Faulty("bad_description"),
       {"its description's name points at memory that cannot be read",
        "its description's list of the events it takes points at memory "
        "that cannot be read"}},
      {Faulty("short_description"),
       {"its description's size word is 12 where <vuzozor/plugin.h> makes "
        "it "}},
  };
  for (const auto& c : cases) {
    const Run run = Inspect({c.path});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, ": accepted, ")) << run.output;
    // Accepted with warnings is not enough: no error line may appear beside them either.
    EXPECT_FALSE(Contains(run.output, "  error: ")) << run.output;
    for (const std::string& warning : c.warnings) {
      EXPECT_TRUE(Contains(run.output, "  warning: " + warning))
          << warning << "\n"
          << run.output;
    }
  }
  // One bad pointer does not cost the rest: the version and the empty list of posts are still
  // shown, and the list that could not be read says so, which keeps it apart from "none".
  const Run bad = Inspect({Faulty("bad_description")});
  EXPECT_TRUE(Contains(bad.output, "  version        1.0\n")) << bad.output;
  EXPECT_TRUE(Contains(bad.output, "  posts          none\n")) << bad.output;
  EXPECT_TRUE(Contains(bad.output, "  takes          (cannot be read)\n"))
      << bad.output;
  // With a wrong size word none of the fields can be relied on, so not even the name is shown.
  EXPECT_FALSE(
      Contains(Inspect({Faulty("short_description")}).output, "  name "));
}

// The loader refuses a plugin of the other word size; the inspector says
// which inspector can look into it.
TEST_F(Inspector, APluginOfTheOtherWidthNamesTheOtherInspector) {
  // The plugin is built for the other word size, so the system's loader turns it down before any
  // of its code can run.
  const Run run = Inspect({SiblingOfProbe("other_width_plugin.so")});
  EXPECT_EQ(run.status, 1) << run.output;
  // The width of this test program stands for that of the inspector, so both must come from the
  // same build. The ELF class in the message is the plugin's: a 64-bit inspector (8-byte pointers)
  // meets ELFCLASS32.
  const std::string expected =
      sizeof(void*) == 8
          ? "wrong ELF class: ELFCLASS32; this is the 64-bit inspector: use "
            "the 32-bit one, build-i386/vuzozor-inspect or "
            "bin/vuzozor-inspect of the 32-bit SDK"
          : "wrong ELF class: ELFCLASS64; this is the 32-bit inspector: use "
            "the 64-bit one, build/vuzozor-inspect or bin/vuzozor-inspect of "
            "the 64-bit SDK";
  EXPECT_TRUE(Contains(run.output, expected)) << run.output;
}

// The core's rule for a core run as root, on the file inspected: one that
// every user can write is rejected, one that its group can write or another
// user owns is accepted with a warning.
TEST_F(Inspector, AsRootNamesFilesThatOtherUsersCanChange) {
  // For any other user the ownership and mode rules do not apply, and the chown below would fail.
  if (geteuid() != 0) GTEST_SKIP() << "the rule is for a core run as root";
  const std::string everyone = Copy(Example("echo.so"), "everyone.so");
  const std::string group = Copy(Example("echo.so"), "group.so");
  const std::string nobody = Copy(Example("echo.so"), "nobody.so");
  // Each copy breaks one rule alone. 0757 lets others write but not the group, so the rejection
  // cannot come from the group's right.
  ASSERT_EQ(chmod(everyone.c_str(), 0757), 0);
  // 0775 is the reverse: the group may write and others may not, which must end in a warning and
  // status 0.
  ASSERT_EQ(chmod(group.c_str(), 0775), 0);
  // Changes the owner and leaves the group at 0 and the mode as copied, so the owner is what the
  // warning is about.
  ASSERT_EQ(chown(nobody.c_str(), 65534, 0), 0);
  // The messages contain the full path, so the rows can be built once the copies exist.
  const struct {
    std::string path;
    int status;
    std::string line;
  } cases[] = {
      {everyone, 1,
       "  error: the file " + everyone +
           " is writable by every user: a core running as root refuses it"},
      {group, 0,
       "  warning: the file " + group +
           " is writable by its group (gid 0): a core running as root loads "
           "it with a warning"},
      {nobody, 0, "  warning: the file " + nobody + " is owned by user 65534"},
  };
  for (const auto& c : cases) {
    const Run run = Inspect({c.path});
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(Contains(run.output, c.line)) << c.line << "\n" << run.output;
  }
}

TEST_F(Inspector, TwoPluginsWithOneIdentifierRejectTheLater) {
  // Two copies of one plugin are bound to have the same identifier; the different names let the
  // report tell them apart.
  const Run run = Inspect({Copy(Example("heartbeat.so"), "a.so"),
                           Copy(Example("heartbeat.so"), "b.so")});
  EXPECT_EQ(run.status, 1);
  // The first holder of the identifier keeps it and stays accepted; the blame goes to the second,
  // whose error names the first.
  EXPECT_TRUE(Contains(run.output, "a.so: accepted\n")) << run.output;
  EXPECT_TRUE(Contains(run.output, "b.so: rejected\n")) << run.output;
  EXPECT_TRUE(Contains(run.output, "identifier 0x00100000 is also a.so's"));
}

TEST_F(Inspector, ShowsTheLinesAndCallsOfLoad) {
  // The plugin logs and calls the core from inside Load, so these lines exist without --run or
  // --lifecycle.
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
  // The plugin's own printing is moved to standard error, not dropped. With --json this is what
  // keeps standard output at one object per line, and the JSON test uses the same plugin for that
  // reason.
  EXPECT_TRUE(Contains(run.errors, "this goes to standard output"));
}

TEST_F(Inspector, LifecycleRunsThreadsOpenCloseAndUnload) {
  // The output is searched as a whole, so either plugin may supply a line. heartbeat.so has a
  // worker and no reader, so the two plugins are needed together to show both threads.
  const Run run =
      Inspect({"--lifecycle", Example("heartbeat.so"), Example("echo.so")});
  EXPECT_EQ(run.status, 0) << run.output;
  // The entries stop after a comma, so what follows on the line is left unchecked. The thread and
  // Open lines check the return value, Close and Unload the error as well.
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
  // The limit of 1 s shortens the wait for a thread that will not end, and comes back in the
  // expected text as "within 1 s".
  const Run run =
      Inspect({"--lifecycle", "--timeout", "1", Faulty("hang_after_close")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Contains(run.output,
                       "error: its worker thread did not return within 1 s "
                       "of Close: the core would wait for it for ever"))
      << run.output;
}

TEST_F(Inspector, JsonHasOneObjectPerPluginAndLine) {
  // The three plugins stand for an accepted one, a rejected one and one that logs. Without --run
  // the objects come in the order of the command line, which the indexes below rely on.
  const Run run = Inspect({"--json", Example("heartbeat.so"), Faulty("core_id"),
                           Faulty("chatty_load")});
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // ASSERT and not EXPECT: the code below reads lines[0] to lines[2], which must not happen when
  // there are fewer.
  ASSERT_EQ(lines.size(), 3u) << run.output;
  for (const std::string& line : lines) {
    // A line that starts and ends with braces shows that the object is not spread over several
    // lines and that nothing else was printed between objects.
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
  // A log line is an object of its own with level, source and text, where the text report shows
  // the level and text alone.
  EXPECT_TRUE(Contains(lines[2],
                       "{\"level\":25,\"source\":\"0x00A00000\","
                       "\"text\":\"hello from Load\"}"))
      << lines[2];
}

TEST_F(Inspector, UsageErrorsAndHelp) {
  // Status 2 sets a refused command line apart from a rejected plugin, which gives 1. No plugin at
  // all is a usage error too.
  EXPECT_EQ(Inspect({}).status, 2);
  EXPECT_EQ(Inspect({"--timeout", "soon", Example("echo.so")}).status, 2);
  // Asking for help is no error, so it gives 0, and the text must be on standard output, where
  // `output` is read from.
  const Run help = Inspect({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--lifecycle", "--run", "--event", "--packet",
                             "--json", "--timeout", "--help"}) {
    EXPECT_TRUE(Contains(help.output, option)) << option;
  }
}

// The worker runs and posts while the run lasts, the fed events reach Write
// in their order and a fed packet IOCTL code 4, on the threads the core
// would use; its own events come back to it, as in the core.
TEST_F(Inspector, RunTracesAWorkerAndWhatItIsFed) {
  // The file has to be written before the run starts, since the third event names it as its
  // payload.
  const std::string file = sandbox_.root() + "/payload.bin";
  sandbox_.WriteFile("payload.bin", "from a file");
  // Numbers may be decimal or hexadecimal, so kinds=1 and kinds=0x001 mean the same. text= takes
  // the rest of the argument, commas included, so it has to be the last key. The third event and
  // the packet carry at= and so come later than the two events without it.
  const Run run =
      Inspect({"--run", "0.4", "--event",
               "kinds=1,class=0x200,stream=7,text=one, with a comma", "--event",
               "kinds=0x001,class=0x200,hex=00ff10", "--event",
               "kinds=1,class=0x200,at=100,file=" + file, "--packet",
               "type=5,at=150,text=ping", RunProbe()});
  EXPECT_EQ(run.status, 0) << run.output;
  // The payload is counted without a terminating zero: "one, with a comma" has 17 characters and
  // is shown as 17 bytes.
  const std::size_t one = TracePosition(
      run.output,
      "main     Write kinds 0x001 class 0x00000200 source 0x80000000 stream 7 "
      "level 0, 17 bytes \"one, with a comma\"");
  // stream was not given and shows as 0. Bytes that are not text are printed in hexadecimal, so
  // 00ff10 appears as the 3 bytes 00 ff 10.
  const std::size_t two =
      TracePosition(run.output,
                    "main     Write kinds 0x001 class 0x00000200 source "
                    "0x80000000 stream 0 level 0, 3 bytes 00 ff 10");
  const std::size_t three =
      TracePosition(run.output, "11 bytes \"from a file\"");
  // These must be ASSERTs: npos is larger than any offset, so the comparisons below would pass for
  // an event that was never delivered.
  ASSERT_NE(one, std::string::npos) << run.output;
  ASSERT_NE(two, std::string::npos) << run.output;
  ASSERT_NE(three, std::string::npos) << run.output;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  // Each entry begins with the thread the call ran on: Write, Open and Close on main, packets on
  // io, the worker's code on worker. The reply's 24 bytes are four header words of 4 bytes, 16 in
  // all, and the 8 characters of "pongping".
  for (const char* line : {
           "main     Open",
           "main     log level 25: probe: got kinds 0x001 stream 7: one, with",
           "worker   IOCTL code 1 (worker)",
           "worker   post kinds 0x004 class 0x00000100 source 0x00B10000 "
           "stream 0 level 0, 6 bytes \"tick 1\"",
           "main     log level 25: probe: got kinds 0x004 stream 0: tick 1",
           "io       IOCTL code 4 packet type 5 target 0x0B100000, 4 bytes "
           "\"ping\"",
           // A reply's header words decoded, as rodere prints them.
           "io       send to the supervisor, 24 bytes (length 24 target "
           "0x0b100000 type 5) word3 9: \"pongping\"",
           "main     Close",
           "main     the worker thread ended",
       }) {
    EXPECT_NE(TracePosition(run.output, line), std::string::npos)
        << line << "\n"
        << run.output;
  }
  // The worker keeps posting until Close, not once.
  EXPECT_GE(TraceWith(run.output, "worker   post kinds 0x004").size(), 5u)
      << run.output;
  // Together with the next check this puts the packet between Open and Close. The loop above has
  // already looked for all three lines, so a missing one does not go unnoticed here.
  EXPECT_LT(TracePosition(run.output, "main     Open"),
            TracePosition(run.output, "io       IOCTL code 4"));
  EXPECT_LT(TracePosition(run.output, "io       IOCTL code 4"),
            TracePosition(run.output, "main     Close"));
}

// What the core would not deliver is shown with the reason, not delivered.
TEST_F(Inspector, RunKeepsToTheCoresDeliveryRules) {
  // None of these is a usage error: the values are well formed, so the run goes ahead and the
  // refusals show up in the trace, with status 0.
  const Run run = Inspect(
      {"--run", "0.2", "--event", "kinds=1,class=0x300,text=other class",
       "--event", "kinds=0x100,class=0x01000010,text=<settings/>", "--packet",
       "type=5,plugin=0x0B2,text=elsewhere", "--packet", "type=8", "--packet",
       "type=7,text=rodere", RunProbe()});
  EXPECT_EQ(run.status, 0) << run.output;
  // A subscription word must hold all bits of the class. The probe gets class 0x200 in the test
  // before; 0x300 also needs bit 0x100, so one matching bit is not enough. The kinds 0x100 event
  // is delivered, but as IOCTL code 2 and not through Write.
  for (const char* line : {
           "not delivered: kinds 0x001 class 0x00000300 source 0x80000000 "
           "stream 0 level 0, 11 bytes \"other class\": no subscription word "
           "of kinds 0x001 holds all of match value 0x00000300",
           "main     IOCTL code 2 (configuration) kinds 0x100 class "
           "0x01000010 source 0x80000000 stream 0 level 0, 11 bytes "
           "\"<settings/>\"",
           "main     IOCTL returned 0, error 0",
           "not delivered: packet type 5 target 0x0B200000, 9 bytes "
           "\"elsewhere\": plugin number 0x0B2 is not this plugin's (0x0B1)",
           "not delivered: packet type 8 target 0x0B100000, 0 bytes: a stop",
           "not delivered: packet type 7 target 0x0B100000, 6 bytes "
           "\"rodere\": the supervisor's identity",
       }) {
    EXPECT_NE(TracePosition(run.output, line), std::string::npos)
        << line << "\n"
        << run.output;
  }
  // The other half of the check: besides the three reasons being shown, no packet may have reached
  // the plugin.
  EXPECT_TRUE(TraceWith(run.output, "io       IOCTL code 4").empty())
      << run.output;
}

TEST_F(Inspector, RunNamesTheStaticFunctionOfACrash) {
  // The run time of 2 s is an upper limit here, as the crash in the worker ends the run.
  const Run run = Inspect({"--run", "2", Faulty("crash_in_worker")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Contains(run.output, "fault_crash_in_worker.so: rejected\n"));
  EXPECT_TRUE(
      Contains(run.output, "error: crashed in its worker thread: signal "))
      << run.output;
  // poke_nowhere is static: only the file's own symbol table has it.
  EXPECT_TRUE(Contains(run.output,
                       "  backtrace      #0 fault_crash_in_worker.so: "
                       "poke_nowhere"))
      << run.output;
  // The caller of the static function must be in the backtrace too, given as the function's name
  // and an offset into it.
  EXPECT_TRUE(Contains(run.output, "fault_crash_in_worker.so: IOCTL+0x"))
      << run.output;
#ifdef VZ_TEST_INSPECTOR_LINES
  // A source file in the backtrace is expected just in builds that define VZ_TEST_INSPECTOR_LINES;
  // the names above are required in all of them.
  EXPECT_TRUE(Contains(run.output, "/tests/inspector/faulty_plugin.c:"))
      << run.output;
#endif
}

// Two ways to leave a thread behind: a worker that does not return after Close, and a thread the
// plugin started itself that still runs after Unload.
TEST_F(Inspector, RunNamesThreadsThatDidNotEnd) {
  const struct {
    std::string plugin;
    std::string error;
  } cases[] = {
      {Faulty("hang_after_close"),
       "error: its worker thread did not return within 1 s of Close"},
      {Faulty("stray_thread"),
       "error: 1 thread it started still ran after Unload: "},
  };
  for (const auto& c : cases) {
    // --run sets how long the plugins work, --timeout how long the inspector waits for them to
    // finish. Both are short, since the first plugin uses up the whole wait.
    const Run run = Inspect({"--run", "0.2", "--timeout", "1", c.plugin});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(Contains(run.output, c.error)) << c.error << "\n" << run.output;
  }
  // Runs again without --timeout, so the stray thread must be found under the default limit as
  // well. The message says why it matters: once the core has unmapped the library, the thread's
  // code is gone from under it.
  const Run stray = Inspect({"--run", "0.2", Faulty("stray_thread")});
  EXPECT_TRUE(Contains(stray.output, " (stray); the core unmaps the library"))
      << stray.output;
}

// A plugin that answers each of its own events with another keeps the
// queue busy for ever: the run still ends on time, and the trace is cut.
TEST_F(Inspector, RunEndsOnTimeWhateverThePluginPosts) {
  // One event starts the storm; from then on the plugin feeds itself. The timeout of 5 s leaves a
  // slow build room to finish Close.
  const Run run =
      Inspect({"--run", "0.5", "--timeout", "5", "--event",
               "kinds=1,class=0x200,text=storm", Faulty("post_storm")});
  // The output can be tens of thousands of lines long, so a failure prints its first 2000
  // characters.
  EXPECT_EQ(run.status, 0) << run.output.substr(0, 2000);
  EXPECT_NE(TracePosition(run.output, "main     Load returned 0, error 0"),
            std::string::npos);
  EXPECT_NE(TracePosition(run.output, "main     Close returned 0, error 0"),
            std::string::npos);
  // Past 21000 lines the middle goes; the start and the end of the run
  // stay. A slow (sanitizer) build may not get that far.
  const std::size_t gap = TracePosition(run.output, " lines left out)\n");
  // Without the cut there is no gap to place. With it, Load must come before the gap and Close
  // after it, which shows that the lines were taken from the middle.
  if (gap != std::string::npos) {
    EXPECT_LT(TracePosition(run.output, "main     Load returned 0, error 0"),
              gap);
    EXPECT_LT(gap,
              TracePosition(run.output, "main     Close returned 0, error 0"));
  }
  // More than 100 deliveries show that the queue really was kept busy; otherwise ending on time
  // would prove nothing.
  EXPECT_GT(TraceWith(run.output, "main     Write kinds 0x001").size(), 100u);
}

TEST_F(Inspector, RunRefusesASecondReleaseOfABlock) {
  // The first event has no payload key at all, which is allowed; the second carries one byte.
  const Run run =
      Inspect({"--run", "0.2", "--event", "kinds=1,class=0x200", "--event",
               "kinds=1,class=0x200,text=x", Faulty("double_release")});
  EXPECT_EQ(run.status, 1) << run.output;
  // Counts trace lines, so the refusal must appear exactly once. The release is refused and not
  // carried out, which lets the run go on to a full report, yet it is still an error and gives
  // status 1.
  EXPECT_EQ(TraceWith(run.output, "which it does not hold: refused").size(), 1u)
      << run.output;
  EXPECT_TRUE(Contains(run.output, "error: it released block 0x"))
      << run.output;
  EXPECT_TRUE(Contains(run.output,
                       "main     Write returned 0, error 0, "
                       "keeps the block"))
      << run.output;
}

// The kit's check of the blocks' words, with the kit's texts: its probe
// posts a short and an old _EventParmsIn when told to.
TEST_F(Inspector, RunChecksTheBlockWordsAsTheKitDoes) {
  // The expected size is computed and not written out, because sizeof(_EventParmsIn) may differ
  // between a 32-bit and a 64-bit build. The short block's size word is 8 less than the full size.
  const std::string problems[] = {
      "kit_probe_a.so called the core (kinds 0x002) with an _EventParmsIn "
      "whose size word is " +
          std::to_string(sizeof(_EventParmsIn) - 8) + "; expected " +
          std::to_string(sizeof(_EventParmsIn)),
      "kit_probe_a.so called the core (kinds 0x002) with an _EventParmsIn "
      "whose version word is 0; expected 1",
  };
  // The name is part of both expected messages, so the copy has to be called exactly this.
  const std::string probe = Copy(VZ_TEST_KIT_PROBE, "kit_probe_a.so");
  // "short" is sent twice and "old" once, so the same problem occurs twice in one run; the checks
  // for a single warning and for two trace lines need that.
  const Run text =
      Inspect({"--run", "0.2", "--event", "kinds=1,text=short", "--event",
               "kinds=1,text=short", "--event", "kinds=1,text=old", probe});
  const Run json =
      Inspect({"--json", "--run", "0.2", "--event", "kinds=1,text=short",
               "--event", "kinds=1,text=old", probe});
  // The core takes such blocks as they are: a warning, not a rejection.
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_EQ(json.status, 0) << json.output;
  for (const std::string& problem : problems) {
    // Once in the report however often, and at each call in the trace.
    const std::string warning = "  warning: " + problem + "\n";
    // Equal first and last positions mean at most one occurrence, but they are also equal when
    // both are npos. The next check rules that out, and the two together mean exactly one.
    EXPECT_EQ(text.output.find(warning), text.output.rfind(warning))
        << text.output;
    EXPECT_NE(text.output.find(warning), std::string::npos) << text.output;
    EXPECT_TRUE(Contains(
        json.output, "\"severity\":\"warning\",\"text\":\"" + problem + "\""))
        << json.output;
    EXPECT_TRUE(Contains(json.output, "\"text\":\"problem: " + problem))
        << json.output;
  }
  // The report merges repeated problems, the trace does not: two short blocks, two lines.
  EXPECT_EQ(TraceWith(text.output, "problem: " + problems[0]).size(), 2u)
      << text.output;
}

// A source and its consumer in one run: loaded in the core's order (by
// name, whatever the command line says), closed by close key, the source's
// posts delivered to the consumer, a packet to the plugin it is addressed to.
TEST_F(Inspector, RunHostsSeveralPluginsTogether) {
  const std::string dir = VZ_TEST_FAULTY_PLUGINS_DIR;
  // The source is named first on purpose. Sorted by name pair_sink.so comes before pair_source.so,
  // as "i" is before "o", so an order taken from the command line would fail the checks below.
  const std::vector<std::string> args = {"--run",
                                         "0.3",
                                         "--packet",
                                         "type=5,plugin=0x0C2,at=100,text=hi",
                                         dir + "/pair_source.so",
                                         dir + "/pair_sink.so"};
  const Run run = Inspect(args);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_LT(run.output.find("pair_sink.so: accepted"),
            run.output.find("pair_source.so: accepted"))
      << run.output;
  // In a run of several plugins the trace puts the plugin's name before each call, which is how
  // Load and Close of the two are told apart.
  const std::size_t sinkLoad = TracePosition(run.output, "pair_sink.so: Load");
  const std::size_t sourceLoad =
      TracePosition(run.output, "pair_source.so: Load");
  const std::size_t sourceClose =
      TracePosition(run.output, "pair_source.so: Close");
  const std::size_t sinkClose =
      TracePosition(run.output, "pair_sink.so: Close");
  // sinkClose is the greater side of a comparison below, where npos would pass, so it is checked
  // first.
  ASSERT_NE(sinkClose, std::string::npos) << run.output;
  EXPECT_LT(sinkLoad, sourceLoad) << run.output;
  // The source is closed while the sink is still open, the reverse of the order in which they were
  // loaded.
  EXPECT_LT(sourceClose, sinkClose) << run.output;
  // The first three entries follow one sample from the source's worker through the sink's Write to
  // the sink's log. The packet for plugin number 0x0C2 has target 0x0C200000 and must reach the
  // sink.
  for (const char* line : {
           "worker   pair_source.so: post kinds 0x004 class 0x00000100 source "
           "0x00C10000 stream 0 level 0, 8 bytes \"sample 1\"",
           "main     pair_sink.so: Write kinds 0x004 class 0x00000100 source "
           "0x00C10000 stream 0 level 0, 8 bytes \"sample 1\"",
           "main     pair_sink.so: log level 25: sink: got sample 1 from "
           "0x00C10000",
           "io       pair_sink.so: IOCTL code 4 packet type 5 target "
           "0x0C200000, 2 bytes \"hi\"",
       }) {
    EXPECT_NE(TracePosition(run.output, line), std::string::npos)
        << line << "\n"
        << run.output;
  }
  // One trace for the run, shown once; each JSON object carries it.
  EXPECT_EQ(run.output.find("\n  trace\n"), run.output.rfind("\n  trace\n"));
  // The same arguments with --json in front, so both forms describe the same set-up.
  std::vector<std::string> json = args;
  json.insert(json.begin(), "--json");
  const Run objects = Inspect(json);
  EXPECT_EQ(objects.status, 0) << objects.output;
  std::istringstream lines(objects.output);
  // Counts lines, and each line is one plugin's object. Both carry the whole trace, so the sample
  // is found in 2 objects, though the text form shows the trace once.
  int traced = 0;
  for (std::string line; std::getline(lines, line);) {
    traced += Contains(line, "got sample 1 from 0x00C10000") ? 1 : 0;
  }
  EXPECT_EQ(traced, 2) << objects.output;
}

// A crash in one plugin of a run ends it for the others, which are not
// held to blame.
TEST_F(Inspector, RunTogetherNamesThePluginThatCrashed) {
  // pair_sink.so has no fault of its own, so any mark against it must come from the other plugin's
  // crash.
  const Run run =
      Inspect({"--run", "0.2", Faulty("crash_in_worker"),
               std::string(VZ_TEST_FAULTY_PLUGINS_DIR) + "/pair_sink.so"});
  EXPECT_EQ(run.status, 1) << run.output;
  // The sink stays accepted and gets a warning that names the plugin that crashed; status 1 comes
  // from the crashed plugin. Signal 11 is SIGSEGV on Linux.
  for (const char* line : {
           "fault_crash_in_worker.so: rejected\n",
           "  error: crashed in its worker thread: signal 11",
           "backtrace      #0 fault_crash_in_worker.so: poke_nowhere",
           "pair_sink.so: accepted, 1 warning\n",
           "  warning: the run ended ",
           ": fault_crash_in_worker.so crashed (signal 11",
       }) {
    EXPECT_TRUE(Contains(run.output, line)) << line << "\n" << run.output;
  }
}

TEST_F(Inspector, RunInJsonCarriesTheTrace) {
  // echo.so has a reader thread, which gives the trace an entry from a thread other than main.
  // Thread and text are separate keys here, not columns of one line.
  const Run run = Inspect({"--json", "--run", "0.1", Example("echo.so")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, "\"trace\":[{\"ms\":")) << run.output;
  EXPECT_TRUE(Contains(run.output,
                       "\"thread\":\"reader\",\"text\":\"Read "
                       "(reader)\""))
      << run.output;
}

TEST_F(Inspector, RunRefusesBadValuesClearly) {
  // A directory and a FIFO both exist and can be named like files but hold no payload. Opening a
  // FIFO for reading normally blocks until someone writes to it, so the inspector must turn it
  // down without waiting.
  const std::string dir = sandbox_.root() + "/a-directory";
  std::filesystem::create_directory(dir);
  const std::string fifo = sandbox_.root() + "/a-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit of 65520, the smallest size that has to be refused.
  sandbox_.WriteFile("big.bin", std::string(65521, 'x'));
  const std::string big = sandbox_.root() + "/big.bin";
  // Several rows sit just past a limit: 0x100000000 is one more than 32 bits hold, plugin=0x1000
  // one more than the 12-bit 0xFFF, and hex=abc has an odd number of digits. The limit on payloads
  // is tested both from a file and from the command line.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--run", "0"}, "bad run time: 0 (want seconds"},
      {{"--run", "-1"}, "bad run time: -1"},
      {{"--run", "soon"}, "bad run time: soon"},
      {{"--run", ""}, "bad run time: "},
      {{"--event", "kinds=1"}, "--event and --packet need --run"},
      {{"--run", "1", "--event", "kinds=zz"}, "bad kinds \"zz\""},
      {{"--run", "1", "--event", "kinds=0x100000000"},
       "bad kinds \"0x100000000\""},
      {{"--run", "1", "--event", "class=1"}, "no kinds="},
      {{"--run", "1", "--event", "kinds=1,colour=2"}, "unknown key \"colour\""},
      {{"--run", "1", "--event", "kinds=1,stream"},
       "\"stream\" is not "
       "KEY=VALUE"},
      {{"--run", "1", "--event", "kinds=1,hex=abc"}, "bad hex payload \"abc\""},
      {{"--run", "1", "--event", "kinds=1,file=" + dir},
       dir + " is not a regular file"},
      {{"--run", "1", "--event", "kinds=1,file=" + fifo},
       fifo + " is not a regular file"},
      {{"--run", "1", "--event", "kinds=1,file=" + dir + "/none"},
       "cannot open " + dir + "/none: No such file or directory"},
      {{"--run", "1", "--packet", "text=x"}, "no type="},
      {{"--run", "1", "--packet", "type=5,plugin=0x1000"},
       "bad plugin \"0x1000\""},
      {{"--run", "1", "--packet", "type=5,kinds=1"}, "unknown key \"kinds\""},
      {{"--run", "1", "--packet", "type=5,file=" + big},
       "holds 65521 bytes, more than the 65520 allowed"},
      {{"--run", "1", "--packet", "type=5,text=" + std::string(65521, 'y')},
       "a payload of 65521 bytes, more than the 65520 allowed"},
  };
  for (const auto& c : cases) {
    // The row is const, so its arguments are copied before the plugin is added. With a good plugin
    // on the line, the bad value is the one thing left to cause status 2.
    std::vector<std::string> args = c.args;
    args.push_back(Example("echo.so"));
    const Run run = Inspect(args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_TRUE(Contains(run.errors, c.message)) << c.message << "\n"
                                                 << run.errors;
    // An empty standard output shows that the arguments are checked before any report is begun.
    EXPECT_TRUE(run.output.empty()) << run.output;
  }
}

// It runs the code it is given and reads the files named to it: never with
// rights its caller does not have.
TEST_F(Inspector, RefusesToRunSetUserId) {
  // Giving a file to another user needs root, and the file must belong to someone other than the
  // caller for the set-user-ID bit to change anything.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the copy away";
  const std::string copy = Copy(VZ_TEST_INSPECTOR, "vuzozor-inspect");
  // The owner is changed before the mode because Linux clears the set-user-ID bit on chown; the
  // other way round the copy would run as an ordinary program.
  ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
  // 04755 is the set-user-ID bit on top of rwxr-xr-x.
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  CoreProcess inspector(
      sandbox_, {.args = {"--run", "1", Example("echo.so")}, .binary = copy});
  const int status = inspector.WaitExit(kSlowWait);
  const std::string errors = inspector.Errors();
  // On a mount with nosuid the bit has no effect, so the copy runs normally and ends with 0 and no
  // message. That says nothing about the refusal, hence a skip and not a failure.
  if (status == 0 && errors.empty()) {
    GTEST_SKIP() << "the file system ignores set-user-ID";
  }
  // 2; the leak checker of a sanitizer build, which cannot attach to a
  // set-user-ID process, turns it into 1.
  EXPECT_NE(status, 0);
  EXPECT_TRUE(Contains(errors, "refusing to run set-user-ID or set-group-ID"))
      << errors;
  // No report at all: the refusal has to come before the plugin is looked at.
  EXPECT_TRUE(inspector.Output().empty()) << inspector.Output();
}

}  // namespace
}  // namespace vz::vztest

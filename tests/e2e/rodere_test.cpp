// rodere, the supervisor program, driving the real core.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/e2e/rodere_run.h"

namespace vz::vztest {
namespace {

// Asks the shell: `command -v` succeeds only when the name resolves, and std::system then returns
// 0. The name goes into the command line unquoted, so pass plain literals, as the gdb and valgrind
// tests do.
bool HaveProgram(const char* name) {
  return std::system(
             (std::string("command -v ") + name + " >/dev/null").c_str()) == 0;
}

TEST(Rodere, HelpNamesEveryOption) {
  CoreSandbox sandbox;
  CoreProcess rodere(sandbox,
                     {.args = {"--help"}, .binary = InstallRodere(sandbox)});
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0);
  for (const char* option :
       {"--core", "--name", "--identity-version", "--no-identity", "--send",
        "--packets", "--delay", "--stop-after", "--close-after", "--quiet",
        "--whole", "--restart", "--restart-limit", "--restart-window", "--help",
        "--version"}) {
    // The streamed option tells which name is absent from the help text, as one failed EXPECT does
    // not end the loop.
    EXPECT_NE(rodere.Output().find(option), std::string::npos) << option;
  }
}

// One version for the build: rodere says the core's.
TEST(Rodere, VersionIsTheCores) {
  CoreSandbox sandbox;
  CoreProcess rodere(sandbox,
                     {.args = {"--version"}, .binary = InstallRodere(sandbox)});
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0);
  CoreProcess core(sandbox, {.args = {"--version"}});
  EXPECT_EQ(core.WaitExit(kLongWait), 0);
  const std::string coreVersion = core.Output();
  // rfind with position 0 can match only at the start, so this is a "starts with" check. It is an
  // ASSERT because the substr below cuts the prefix off by length.
  ASSERT_EQ(coreVersion.rfind("core version ", 0), 0u) << coreVersion;
  // sizeof counts the literal's closing NUL: 14 - 1 = 13 characters are dropped. "core version X"
  // and its line end must thus come back as "rodere version X" with the same line end, since the
  // whole output is compared.
  EXPECT_EQ(rodere.Output(),
            "rodere version " + coreVersion.substr(sizeof "core version " - 1));
}

// Gives packets both ways, on the command line and in a file, and tells them apart by block size:
// "send 2 16" must yield two blocks of 16 bytes, "send 1 20" one of 20. No signal is sent here, so
// the run ends through --stop-after.
TEST(Rodere, SendsPacketsPrintsBlocksAndStops) {
  CoreSandbox sandbox;
  // The same three fields as a --send argument, parted by spaces instead of colons. The first line
  // shows that a # line is passed over.
  sandbox.WriteFile("packets",
                    "# type target payload\n5 0x00300000 send 1 20\n");
  CoreProcess rodere(
      sandbox, {.terminal = true,
                .args = {"--name", "sup", "--identity-version", "4.2", "--send",
                         "5:0x00300000:send 2 16", "--packets",
                         sandbox.root() + "/packets", "--delay", "200",
                         "--stop-after", "1.5"},
                .binary = InstallRodere(sandbox)});
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0);
  const std::string output = rodere.Output();
  EXPECT_EQ(LinesWith(output, "rodere: block of 16 bytes").size(), 2u)
      << output;
  EXPECT_EQ(LinesWith(output, "rodere: block of 20 bytes").size(), 1u)
      << output;
  EXPECT_NE(output.find("stopping core version"), std::string::npos);
  // The identity reaches the core through plugins.xml in its working directory: --name becomes the
  // Filename and --identity-version the Version. The file is read after the exit, so it has to
  // outlive the run.
  EXPECT_NE(
      sandbox.ReadFile(sandbox.workDir() + "/plugins.xml")
          .find("<Library Name=\"rodere\" Filename=\"sup\" Version=\"4.2\" />"),
      std::string::npos);
}

TEST(Rodere, CtrlCStopsTheCoreCleanly) {
  CoreSandbox sandbox;
  CoreProcess rodere(sandbox,
                     {.terminal = true, .binary = InstallRodere(sandbox)});
  // The signal must find a core that is already up, or there would be no orderly stop to see. The
  // negative pid in the kill below addresses a process group, so it needs rodere to be the leader
  // of its own.
  ASSERT_TRUE(rodere.WaitForOutput("successfully started", kLongWait));
  // What a terminal does on Ctrl-C: SIGINT to the whole foreground group.
  kill(-rodere.pid(), SIGINT);
  // Status 0, not 128 + SIGINT: the interrupt becomes an ordinary stop.
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0);
  // Exactly one, although the signal goes to the whole group: the core must not begin its stop a
  // second time.
  EXPECT_EQ(LinesWith(rodere.Output(), "stopping core version").size(), 1u);
}

TEST(Rodere, RefusesABadPacketArgument) {
  CoreSandbox sandbox;
  CoreProcess rodere(
      sandbox, {.args = {"--send", "five"}, .binary = InstallRodere(sandbox)});
  // Status 2 is what these tests expect for a refused argument; a core command that cannot be run
  // gives 127 instead.
  EXPECT_EQ(rodere.WaitExit(kLongWait), 2);
  EXPECT_NE(rodere.Errors().find("bad packet"), std::string::npos);
}

TEST(Rodere, RefusesBadNumbersAndCommands) {
  CoreSandbox sandbox;
  // Installed once and the path kept: copy_file throws when the target exists, so a second
  // InstallRodere in the same sandbox would fail. The processes in the loop below all use this
  // copy.
  const std::string rodere = InstallRodere(sandbox);
  // Each case pairs the arguments with a part of the message expected on standard error. Several
  // values lie one past a limit: 0x100000000 is the first number that needs 33 bits, 65521 bytes
  // is one more than the 65520 a payload may have, and 1000001 is one second over the longest stop
  // time. The table only names the files, which are written below it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--send", "5:0x100000000"}, "bad packet"},
      {{"--send", "-1:0"}, "bad packet"},
      {{"--send", "5:0:" + std::string(65521, 'x')}, "longer than a packet"},
      {{"--stop-after", "soon"}, "bad --stop-after"},
      {{"--delay", "-5"}, "bad --delay"},
      {{"--stop-after", "1000001"},
       "bad --stop-after: 1000001 (want seconds from 0 to 1000000)"},
      {{"--core", "gdb 'unclosed"}, "bad --core"},
      {{"--core", ""}, "bad --core"},
      {{"--packets", sandbox.root()},
       "cannot read packets from " + sandbox.root() + ": Is a directory"},
      {{"--packets", sandbox.root() + "/none"}, "No such file or directory"},
      // A file without end is refused at the bound, not read on.
      {{"--packets", "/dev/zero"},
       "/dev/zero: refused: longer than 4194304 bytes"},
      {{"--packets", sandbox.root() + "/long-line"},
       "long-line:2: bad packet line (longer than 65600 bytes"},
      {{"--packets", sandbox.root() + "/long-payload"},
       "long-payload:1: bad packet line (the payload is longer than a packet "
       "holds (65520 bytes)): 5 0 xxx"},
  };
  sandbox.WriteFile("long-line", "# fine\n5 0 " + std::string(70000, 'x'));
  // 4 + 65521 = 65525 characters stay within the 65600 a line may have, so this one passes the
  // line limit and is refused for its payload, one byte too long.
  sandbox.WriteFile("long-payload", "5 0 " + std::string(65521, 'x') + "\n");
  for (const auto& [args, message] : cases) {
    CoreProcess process(sandbox, {.args = args, .binary = rodere});
    // args[1] is the value under test, so it names the case that failed.
    EXPECT_EQ(process.WaitExit(kLongWait), 2) << args[1];
    EXPECT_NE(process.Errors().find(message), std::string::npos)
        << args[1] << ": " << process.Errors();
  }
}

// A core that writes much to its console for each packet, and more packets
// than the pipe holds: rodere copies the console while it waits for room to
// send, or each would wait for the other for ever.
TEST(Rodere, CopiesTheConsoleWhileItWaitsToSend) {
  CoreSandbox sandbox;
  constexpr int kPackets = 2000;
  std::string packets;
  // 20 bytes a line, 40000 in all: far below the 4194304 bytes at which a packet file is refused.
  for (int i = 0; i < kPackets; ++i) packets += "5 0x00300000 packet\n";
  sandbox.WriteFile("packets", packets);
  // rodere's output a pipe: the core gets a terminal of its own.
  CoreProcess rodere(sandbox, {.args = OnFakeCore({"--no-identity", "--packets",
                                                   sandbox.root() + "/packets",
                                                   "--stop-after", "0.2"},
                                                  {"pad:200", "wait-stop"}),
                               .binary = InstallRodere(sandbox)});
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0) << rodere.Errors();
  // No packet and no console line may be lost or doubled: one report for each of the 2000 lines in
  // the file.
  EXPECT_EQ(LinesWith(rodere.Output(), "fake core: packet type 5 ...").size(),
            static_cast<std::size_t>(kPackets));
  // The type 8 packet is the stop that --stop-after sends, and "wait-stop" keeps the fake core
  // running until it comes. Arriving once shows that the stop still gets through after the flood.
  EXPECT_EQ(LinesWith(rodere.Output(), "fake core: packet type 8 ...").size(),
            1u);
  EXPECT_EQ(rodere.Errors(), "");
}

// The real core, logging a line for each packet its plugin fails.
TEST(Rodere, TheCoreLogsForEveryFailedPacketAndStillStops) {
  CoreSandbox sandbox;
  constexpr int kPackets = 2000;
  // A probe plugin whose Ioctl gives a failing result. The 0x0123 at the top of its id matches the
  // 0x123 at the top of the packets' target, 0x12300000, which is how they are addressed to it.
  sandbox.AddProbe("failing.so", "id 0x01230005\nresult Ioctl 3 0\nquiet 1\n");
  std::string packets;
  for (int i = 0; i < kPackets; ++i) packets += "5 0x12300000 packet\n";
  sandbox.WriteFile("packets", packets);
  CoreProcess rodere(
      sandbox, {.args = {"--packets", sandbox.root() + "/packets", "--delay",
                         "300", "--stop-after", "1", "--quiet"},
                .binary = InstallRodere(sandbox)});
  EXPECT_EQ(rodere.WaitExit(kLongWait), 0) << rodere.Errors();
  // Read after the exit, when the count is final. It must be 2000 packets + 2 documents = 2002; a
  // smaller number would mean that packets were dropped on the way.
  const std::string counts =
      sandbox.ReadFile(sandbox.pluginsDir() + "/failing.so.log");
  // With the two settings documents.
  EXPECT_NE(counts.find("counts Ioctl=" + std::to_string(kPackets + 2)),
            std::string::npos)
      << counts << rodere.Output().substr(0, 3000);
  // The stop is still announced after 2000 failures, so it was not stuck behind the packets or the
  // log lines.
  EXPECT_NE(rodere.Output().find("stopping core version"), std::string::npos);
}

// With its output in a file, rodere runs the core on a terminal of its own
// and copies the console lines, plain.
TEST(Rodere, CopiesTheConsoleIntoAFile) {
  CoreSandbox sandbox;
  const std::string rodere = InstallRodere(sandbox);
  const std::string file = sandbox.root() + "/rodere.out";
  // With sh -c the first word after the script is $0 and the next $1, so rodere and the file need
  // no quoting inside the script. exec puts rodere in the shell's place, which makes its exit
  // status the one waited for.
  CoreProcess process(
      sandbox,
      {.args = {"-c",
                "exec \"$0\" --delay 300 --send '5:0x00300000:send 1 20' "
                "--stop-after 1.5 > \"$1\"",
                rodere, file},
       .binary = "/bin/sh"});
  EXPECT_EQ(process.WaitExit(kLongWait), 0) << process.Errors();
  const std::string output = sandbox.ReadFile(file);
  // The padding after "core" belongs to the prefix rodere's copy shows, so these strings also hold
  // its column layout fixed.
  EXPECT_EQ(LinesWith(output, "core   Core: Loaded plugin: sender.so").size(),
            1u)
      << output;
  EXPECT_EQ(
      LinesWith(output, "core   successfully started core version").size(), 1u);
  EXPECT_EQ(LinesWith(output, "core   stopping core version").size(), 1u);
  EXPECT_EQ(LinesWith(output, "rodere: block of 20 bytes").size(), 1u);
  // The core writes to a terminal, where it may colour its lines and where a line end comes out as
  // CR LF. Neither may reach the file.
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << "colour codes";
  EXPECT_EQ(output.find('\r'), std::string::npos) << "CR LF line ends";
}

// A prompt has no line end: it shows once the console has been quiet a
// moment, and what follows continues its line.
TEST(Rodere, ShowsAnUnfinishedConsoleLine) {
  CoreSandbox sandbox;
  CoreProcess process(
      sandbox,
      {.args = OnFakeCore({"--no-identity"},
                          {"prompt:(gdb) ", "sleep:3000", "print:run"}),
       .binary = InstallRodere(sandbox)});
  // The limit of 2500 ms is shorter than the 3000 ms the fake core sleeps after the prompt. Seeing
  // the prompt in time thus proves that it was shown unfinished, not held back until "run"
  // completed the line.
  EXPECT_TRUE(process.WaitForOutput("(gdb) ", milliseconds(2500)));
  EXPECT_EQ(process.WaitExit(kLongWait), 0);
  // The rest has to follow directly, with no line end or prefix put in after the prompt was shown.
  EXPECT_NE(process.Output().find("(gdb) run\n"), std::string::npos)
      << process.Output();
}

TEST(Rodere, ShowsBlocksAsTextOrHex) {
  // 300 characters are more than the 256 that are shown without --whole, leaving 44 to be counted.
  const std::string longText(300, 'a');
  // One action for the fake core and the line rodere must print for the block it sends. An empty
  // shownWhole means that --whole changes nothing.
  struct Case {
    std::string action;
    std::string shown;       // the line rodere prints
    std::string shownWhole;  // with --whole, when it differs
  };
  // Text is quoted with its special characters escaped, and zeros at its end still count as text:
  // "hi" and three zeros stay readable. A zero between letters, nothing but zeros, or bytes above
  // ASCII turn the block to hex. A block with a packet header has the header spelled out, and only
  // the payload is shown this way. The header takes 16 bytes: "ping" makes 16 + 4 = 20, an empty
  // payload 16.
  const std::vector<Case> cases = {
      {"text:hello", "rodere: block of 5 bytes: \"hello\"", ""},
      {"text:say \"hi\"\\\t\r\n",
       R"(rodere: block of 12 bytes: "say \"hi\"\\\t\r\n")", ""},
      {"hex:6869000000", R"(rodere: block of 5 bytes: "hi\0\0\0")", ""},
      {"hex:610062", "rodere: block of 3 bytes: 61 00 62", ""},
      {"hex:000000", "rodere: block of 3 bytes: 00 00 00", ""},
      {"hex:636166c3a9", "rodere: block of 5 bytes: 63 61 66 c3 a9", ""},
      {"packet:5:ping",
       "rodere: block of 20 bytes (length 20 target 0x00300000 type 5) word3 "
       "7: \"ping\"",
       ""},
      {"packet:6:",
       "rodere: block of 16 bytes (length 16 target 0x00300000 type 6) word3 7",
       ""},
      {"hexpacket:5:00ff",
       "rodere: block of 18 bytes (length 18 target 0x00300000 type 5) word3 "
       "7: 00 ff",
       ""},
      {"hexpacket:9:" +
           [&] {
             // 100 payload bytes, so the block has 16 + 100 = 116.
             std::string hex;
             for (int i = 0; i < 100; ++i) hex += "01";
             return hex;
           }(),
       "rodere: block of 116 bytes (length 116 target 0x00300000 type 9) "
       "word3 7: " +
           [] {
             // The first byte stands before the loop so that spaces come only between bytes. 64
             // bytes are shown, which leaves 100 - 64 = 36 for the "more bytes" note.
             std::string hex = "01";
             for (int i = 1; i < 64; ++i) hex += " 01";
             return hex;
           }() +
           " ... (36 more bytes)",
       "rodere: block of 116 bytes (length 116 target 0x00300000 type 9) "
       "word3 7: " +
           [] {
             // With --whole all 100 bytes are listed and the note is gone.
             std::string hex = "01";
             for (int i = 1; i < 100; ++i) hex += " 01";
             return hex;
           }()},
      {"text:" + longText,
       "rodere: block of 300 bytes: \"" + longText.substr(0, 256) +
           "\" ... (44 more bytes)",
       "rodere: block of 300 bytes: \"" + longText + "\""},
  };
  // One run carries out all the actions in turn, so a block shown wrongly does not keep the later
  // ones from being checked.
  std::vector<std::string> actions;
  for (const Case& c : cases) actions.push_back(c.action);
  for (bool whole : {false, true}) {
    // A new sandbox for each pass, as InstallRodere can copy into one only once.
    CoreSandbox sandbox;
    std::vector<std::string> options = {"--no-identity"};
    if (whole) options.push_back("--whole");
    CoreProcess process(sandbox, {.args = OnFakeCore(options, actions),
                                  .binary = InstallRodere(sandbox)});
    ASSERT_EQ(process.WaitExit(kLongWait), 0) << process.Errors();
    const std::string output = process.Output();
    for (const Case& c : cases) {
      const std::string& line =
          whole && !c.shownWhole.empty() ? c.shownWhole : c.shown;
      // The added line end makes the match reach the end of the line. Without it the check would
      // accept extra text after the block, such as a "more bytes" note where none belongs.
      EXPECT_NE(output.find(line + "\n"), std::string::npos)
          << "whole=" << whole << " " << c.action.substr(0, 20) << "\nwant "
          << line << "\nin\n"
          << output;
    }
  }
}

// recv() returns 0 for an empty record and at the end of the stream alike.
TEST(Rodere, AnEmptyRecordIsAnEmptyBlockNotTheEnd) {
  // Here the order counts as well as the text: an empty block has to appear between its
  // neighbours, and exitStatus is the fake core's own, handed on by rodere.
  struct Case {
    std::vector<std::string> actions;
    std::vector<std::string> lines;  // in this order
    int exitStatus;
  };
  // The first case ends by the stop packet after one second, with status 0. The others end by
  // themselves with 3 and 5, which shows that an empty record just before the end neither hides
  // the exit status nor is swallowed by it. Two empty records in a row must give two blocks.
  const std::vector<Case> cases = {
      // The pipe stays open after it: the stop packet still arrives.
      {{"text:before", "empty", "text:after", "wait-stop"},
       {"rodere: block of 6 bytes: \"before\"", "rodere: block of 0 bytes\n",
        "rodere: block of 5 bytes: \"after\"", "fake core: packet type 8"},
       0},
      // An empty record right before the end is a record all the same.
      {{"text:last", "empty", "close", "sleep:200", "print:fake core: closed",
        "exit:3"},
       {"rodere: block of 4 bytes: \"last\"", "rodere: block of 0 bytes\n",
        "fake core: closed"},
       3},
      {{"empty", "empty", "exit:5"},
       {"rodere: block of 0 bytes\n", "rodere: block of 0 bytes\n"},
       5},
  };
  for (const Case& c : cases) {
    CoreSandbox sandbox;
    CoreProcess process(
        sandbox,
        {.args = OnFakeCore({"--no-identity", "--stop-after", "1"}, c.actions),
         .binary = InstallRodere(sandbox)});
    EXPECT_EQ(process.WaitExit(kLongWait), c.exitStatus) << c.actions[0];
    const std::string output = process.Output();
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search begins where the last match ended. That checks the order, and it makes two
      // equal lines need two places in the output: the last case would otherwise pass with a
      // single empty block.
      at = output.find(line, at);
      // It has to be an ASSERT: adding to npos would wrap round and start the next search near the
      // beginning.
      ASSERT_NE(at, std::string::npos) << line << " in\n" << output;
      at += line.size();
    }
    EXPECT_EQ(process.Errors(), "");
  }
}

// Nothing of rodere's, nor of whoever started it, leaks into the core.
TEST(Rodere, HandsTheCoreNoDescriptorButThePipe) {
  // Opened before rodere starts and left inheritable, so it passes through exec into rodere. Only
  // rodere can then keep it from the core.
  int leaky = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  // Both ways of starting: with rodere itself on a terminal and with its output captured.
  for (bool terminal : {false, true}) {
    CoreSandbox sandbox;
    CoreProcess process(sandbox,
                        {.terminal = terminal,
                         .args = OnFakeCore({"--no-identity"}, {"descriptors"}),
                         .binary = InstallRodere(sandbox)});
    EXPECT_EQ(process.WaitExit(kLongWait), 0);
    EXPECT_NE(process.Output().find("fake core: descriptors none"),
              std::string::npos)
        << process.Output();
    // Expected in both passes: when rodere's own output is no terminal, the core is given one all
    // the same.
    EXPECT_NE(process.Output().find("fake core: standard output is a terminal"),
              std::string::npos)
        << terminal;
  }
  close(leaky);
}

TEST(Rodere, RunsTheCoreThroughACommand) {
  CoreSandbox sandbox;
  const std::string rodere = InstallRodere(sandbox);
  // The --core value is split into words with quotes as in a shell. Single quotes keep the inner
  // double quotes, giving VZ_WORDS=one "two"; inside double quotes a backslash saves the quote,
  // giving VZ_MORE=a"b. env then starts the fake core with both set, and the words after "--"
  // arrive as its actions.
  CoreProcess process(
      sandbox,
      {.args = {"--no-identity", "--core",
                std::string("env 'VZ_WORDS=one \"two\"' \"VZ_MORE=a\\\"b\" ") +
                    VZ_TEST_FAKE_CORE,
                "--", "env:VZ_WORDS", "env:VZ_MORE", "text:through"},
       .binary = rodere});
  EXPECT_EQ(process.WaitExit(kLongWait), 0);
  const std::string output = process.Output();
  EXPECT_NE(output.find("fake core: VZ_WORDS=one \"two\"\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("fake core: VZ_MORE=a\"b\n"), std::string::npos);
  // The pipe has to survive the extra exec through env, or this block could not come back.
  EXPECT_NE(output.find("rodere: block of 7 bytes: \"through\""),
            std::string::npos);

  CoreProcess missing(sandbox, {.args = {"--core", sandbox.root() + "/none"},
                                .binary = rodere});
  // 127 is the status a shell gives for a command it cannot find.
  EXPECT_EQ(missing.WaitExit(kLongWait), 127);
  EXPECT_NE(missing.Errors().find("cannot run"), std::string::npos);
}

// Once the pipe is closed, a stop can only be the signal itself.
TEST(Rodere, PassesASignalOnOnceThePipeIsClosed) {
  CoreSandbox sandbox;
  CoreProcess process(
      sandbox, {.args = OnFakeCore({"--no-identity", "--close-after", "0.2"},
                                   {"wait-signal"}),
                .binary = InstallRodere(sandbox)});
  // Without this wait the signal could come before the fake core is ready for it.
  ASSERT_TRUE(process.WaitForOutput("fake core: waiting", kLongWait));
  // Leaves time for --close-after, 0.2 seconds, to close the pipe. A signal sent earlier could
  // still be turned into a stop packet.
  SleepMs(500);
  process.Signal(SIGTERM);
  // 128 + 15 = 143, the way a shell reports a program ended by SIGTERM.
  EXPECT_EQ(process.WaitExit(kLongWait), 128 + SIGTERM);
}

// A core that reads no packets: the first signal is a stop packet, the
// second the signal itself.
TEST(Rodere, PassesASecondSignalOnWhenTheStopPacketDidNotStopIt) {
  CoreSandbox sandbox;
  CoreProcess process(sandbox,
                      {.args = OnFakeCore({"--no-identity"}, {"wait-signal"}),
                       .binary = InstallRodere(sandbox)});
  ASSERT_TRUE(process.WaitForOutput("fake core: waiting", kLongWait));
  process.Signal(SIGTERM);
  // Time for rodere to act on the first signal, so that the check below is not made too early and
  // the two signals do not merge into one.
  SleepMs(500);
  // The first signal must not have been handed on: up to here only the packet was tried.
  EXPECT_EQ(process.Output().find("passed on"), std::string::npos);
  process.Signal(SIGTERM);
  EXPECT_EQ(process.WaitExit(kLongWait), 128 + SIGTERM) << process.Output();
  EXPECT_NE(process.Output().find("rodere: SIGTERM: passed on to the core"),
            std::string::npos)
      << process.Output();
}

// What the guide shows: the core under gdb in batch mode, stopping in a
// plugin's entry point.
TEST(Rodere, RunsTheCoreUnderGdb) {
  if (!HaveProgram("gdb")) GTEST_SKIP() << "no gdb";
  CoreSandbox sandbox;
  // IOCTL lives in a plugin that is loaded while the core runs, so the breakpoint has to be
  // allowed to stay pending. At the first hit gdb prints the stack, deletes the breakpoint and
  // goes on; otherwise a later call would stop it again.
  CoreProcess process(
      sandbox,
      {.args = {"--core",
                "gdb -q -batch -ex 'set breakpoint pending on' -ex 'break "
                "IOCTL' -ex run -ex bt -ex delete -ex continue --args " +
                    sandbox.binary(),
                "--delay", "1500", "--send", "5:0x00300000:send 1 20",
                "--stop-after", "4"},
       .binary = InstallRodere(sandbox),
       // LeakSanitizer cannot work under a debugger and fails the exit.
       .env = {"ASAN_OPTIONS=detect_leaks=0"}});
  // Starting under gdb takes longer, hence kSlowWait.
  EXPECT_EQ(process.WaitExit(kSlowWait), 0) << process.Errors();
  const std::string output = process.Output();
  const std::vector<std::string> stops = LinesWith(output, "Breakpoint 1, ");
  // An ASSERT, as stops[0] is read next. One stop only, because the delete comes before the
  // continue.
  ASSERT_EQ(stops.size(), 1u) << output;
  EXPECT_NE(stops[0].find("IOCTL"), std::string::npos) << stops[0];
  // The block still arrives after the halt, so the pipe reaches the core through gdb.
  EXPECT_EQ(LinesWith(output, "rodere: block of 20 bytes").size(), 1u);
  EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

// valgrind as the guide runs it: the pipe reaches the core through it, and
// its verdict comes back as rodere's exit status.
TEST(Rodere, RunsTheCoreUnderValgrind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GTEST_SKIP returns from the test, so in such a build nothing below runs.
  GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#endif
  if (!HaveProgram("valgrind")) GTEST_SKIP() << "no valgrind";
  // 32-bit programs need the i386 C library's debugging symbols as well.
  if (sizeof(void*) == 4) GTEST_SKIP() << "not for a 32-bit build";
  // One run without a leak and one with. --error-exitcode=99 gives valgrind's verdict a status of
  // its own, and only blocks that are definitely lost count as errors.
  for (bool leak : {false, true}) {
    CoreSandbox sandbox;
    CoreProcess process(
        sandbox,
        {.args = {"--no-identity", "--core",
                  std::string("valgrind -q --leak-check=full "
                              "--errors-for-leak-kinds=definite "
                              "--error-exitcode=99 ") +
                      VZ_TEST_FAKE_CORE,
                  "--", leak ? "leak" : "print:no leak", "text:checked"},
         .binary = InstallRodere(sandbox)});
    EXPECT_EQ(process.WaitExit(kSlowWait), leak ? 99 : 0) << process.Errors();
    // Wanted in both runs: the leak changes the exit status, not the traffic on the pipe.
    EXPECT_NE(process.Output().find("rodere: block of 7 bytes: \"checked\""),
              std::string::npos)
        << process.Output();
  }
}

// Made set-user-ID root and run by nobody, rodere would run any program, or
// read any file, as root for whoever names one.
TEST(Rodere, SetUserIdRunsNoProgramAndReadsNoFileItIsGiven) {
  // Only root can give the copy to user 0 and then have another user start it. This and the next
  // three skips cover places where the test could not set up a process that really gains root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make rodere set-user-ID";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // With no_new_privs set, execve ignores the set-user-ID bit. rodere would then run as plain
  // nobody and have no reason to refuse.
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
    GTEST_SKIP() << "no_new_privs is set: set-ID bits would be ignored";
  }
  CoreSandbox sandbox;
  const std::string rodere = InstallRodere(sandbox);
  struct statvfs mount {};
  // A nosuid mount has the same effect as no_new_privs, so the file system that holds the copy is
  // asked.
  ASSERT_EQ(statvfs(rodere.c_str(), &mount), 0);
  if (mount.f_flag & ST_NOSUID) GTEST_SKIP() << "nosuid mount";
  // nobody needs search permission on both directories to reach the program, whatever mode the
  // sandbox made them with.
  for (const std::string& dir : {sandbox.root(), sandbox.root() + "/bin"}) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  // chown clears the set-ID bits, so it goes first.
  ASSERT_EQ(chown(rodere.c_str(), 0, 0), 0);
  // The leading 4 is the set-user-ID bit; 755 lets nobody execute the file.
  ASSERT_EQ(chmod(rodere.c_str(), 04755), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"--core", "/usr/bin/id"},
      {"--packets", "/etc/shadow"},
  };
  for (const std::vector<std::string>& args : cases) {
    // The helper program takes the user's name, then the command to start as that user.
    std::vector<std::string> command = {"--child-only", "nobody", rodere};
    command.insert(command.end(), args.begin(), args.end());
    CoreProcess process(sandbox,
                        {.args = command, .binary = VZ_TEST_PARENT_AS});
    EXPECT_EQ(process.WaitExit(kLongWait), 2) << args[0];
    // The message names the option, so each case is refused for its own reason and not by some
    // other failure with status 2.
    EXPECT_NE(process.Errors().find("rodere: " + args[0] + " refused"),
              std::string::npos)
        << process.Errors();
    // id prints "uid=" first, so its absence shows that the program was not run before the
    // refusal.
    EXPECT_EQ(process.Output().find("uid="), std::string::npos);
  }
}

}  // namespace
}  // namespace vz::vztest

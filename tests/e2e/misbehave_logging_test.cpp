// Plugins that log where and as much as they should not: from inside Load,
// before their name exists (and from a Load that then fails or is refused),
// and thousands of lines a second from many threads at once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// Console lines without the terminal's "\r".
std::vector<std::string> ConsoleLines(const std::string& output) {
  std::vector<std::string> lines = LinesWith(output, "");
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

bool IsTime(const std::string& text, std::size_t at) {
  if (text.size() < at + 8) return false;
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
    if (text[at + i] < '0' || text[at + i] > '9') return false;
  }
  return text[at + 2] == ':' && text[at + 5] == ':';
}

// A coloured console line with its time masked, as "<colour>|<name>|<text>";
// "" for a line of any other shape.
std::string Shape(const std::string& line) {
  const int colour = ColourOf(line);
  // "\x1b[3Cm" HH:MM:SS "\x1b[36m " name(6) "\x1b[0m " text
  if (colour < 0 || !IsTime(line, 5) || line.compare(13, 6, "\x1b[36m ") != 0 ||
      line.size() < 30 || line.compare(25, 5, "\x1b[0m ") != 0) {
    return "";
  }
  return std::to_string(colour) + "|" + line.substr(19, 6) + "|" +
         line.substr(30);
}

std::string Expect(int colour, const std::string& name,
                   const std::string& text) {
  std::string padded = name.substr(0, 6);
  padded.resize(6, ' ');
  return std::to_string(colour) + "|" + padded + "|" + text;
}

constexpr int kLevel25Colour = 2;

TEST(MisbehaveLogging, LinesFromLoadShowAQuestionMarkUntilTheNameExists) {
  CoreSandbox sandbox;
  const std::string listener = sandbox.AddProbe(
      "0-listener.so", "id 0x900\nmask 7 0xFFFFFFFF\nevents 1\n");
  sandbox.AddProbe("a-early.so",
                   "id 0x100\n"
                   "on Load log 25 early in Load\n"
                   "on Load log 0 early level 0 in Load\n"
                   "on Load repeat 20 log 50 early again\n"
                   "on Open log 25 early in Open\n");
  // Refused for a-early's identifier: its line shows the name that
  // identifier already has, which the refusal leaves alone.
  sandbox.AddProbe("b-dup.so", "id 0x100\non Load log 25 dup in Load\n");
  // Refused by its own Load: its identifier never gets a name.
  sandbox.AddProbe(
      "c-failing.so",
      "id 0x200\nresult Load 0 3\non Load log 25 failing in Load\n");
  sandbox.AddProbe("d-late.so",
                   "id 0x300\nworker 1\n"
                   "on Load log 25 late in Load\n"
                   "on Worker log 25 late in Worker\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  ASSERT_TRUE(core.WaitForOutput("late in Worker", kLongWait));
  ASSERT_TRUE(
      WaitForFileText(listener + ".log", HexOf("late in Worker"), kLongWait));
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Errors();

  std::map<std::string, int> shown;
  for (const std::string& line : ConsoleLines(core.Output())) {
    if (line.find(" in ") != std::string::npos ||
        line.find("again") != std::string::npos) {
      ++shown[Shape(line)];
    }
  }
  const std::map<std::string, int> expected = {
      {Expect(kLevel25Colour, "?", "early in Load"), 1},
      {Expect(kLevel0Colour, "?", "early level 0 in Load"), 1},
      {Expect(kLevel50Colour, "?", "early again"), 20},
      {Expect(kLevel25Colour, "a-early", "early in Open"), 1},
      {Expect(kLevel25Colour, "a-early", "dup in Load"), 1},
      {Expect(kLevel25Colour, "?", "failing in Load"), 1},
      {Expect(kLevel25Colour, "?", "late in Load"), 1},
      {Expect(kLevel25Colour, "d-late", "late in Worker"), 1},
  };
  EXPECT_EQ(shown, expected) << core.Output();

  // Lines of non-zero level from Load reached the subscriber all the same,
  // those of the plugin refused later too, each under its identifier.
  const std::vector<std::string> log = ProbeLog(sandbox, "0-listener.so");
  std::map<std::string, uint32_t> sources;
  for (const char* text : {"early in Load", "failing in Load", "dup in Load",
                           "late in Load", "late in Worker"}) {
    std::optional<ProbeCall> call =
        CallWithData(log, "Write", std::string(text) + '\0');
    ASSERT_TRUE(call) << text;
    sources[text] = call->In<_WriteParmsIn>().source;
  }
  EXPECT_EQ(sources,
            (std::map<std::string, uint32_t>{{"early in Load", 0x100},
                                             {"failing in Load", 0x200},
                                             {"dup in Load", 0x100},
                                             {"late in Load", 0x300},
                                             {"late in Worker", 0x300}}));
  EXPECT_FALSE(CallWithData(log, "Write", "early level 0 in Load"));
  EXPECT_EQ(core.Errors(), "");
}

// A plugin that leaves out the NUL its text must end with gets its line
// printed up to the length it gave, and not a byte beyond its block.
TEST(MisbehaveLogging, ALineWithoutItsNulEndsAtItsLength) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so",
                   "id 0x100\n"
                   "on Open log nul=0 25 no terminator\n"
                   "on Open log 25 next line\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("next line", kLongWait)) << core.Errors();
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Errors();
  const std::vector<std::string> lines =
      LinesWith(core.Output(), "no terminator");
  ASSERT_EQ(lines.size(), 1u) << core.Output();
  EXPECT_EQ(Shape(ConsoleLines(lines[0])[0]),
            Expect(kLevel25Colour, "probe", "no terminator"));
  EXPECT_EQ(core.Errors(), "");
}

// Four plugins log from their worker threads (from the moment each is
// loaded, while later ones still load), their reader threads, and the
// carrier threads of each other's direct requests; a fifth takes every log
// event. Counts per plugin and thread kind: lines of level 25 (and 0).
constexpr int kFloods = 4;
constexpr int kWorkerLines = 3000;
constexpr int kSilentLines = 1000;  // level 0: printed, never delivered
constexpr int kReaderLines = 3000;
constexpr int kCarrierLines = 500;  // per carrier; kFloods carriers each

std::string FloodName(int i) { return "f" + std::to_string(i); }

// "on <trigger> repeat <n> log <level> <text>"
std::string Repeated(const char* trigger, int n, const char* line) {
  return std::string("on ") + trigger + " repeat " + std::to_string(n) +
         " log " + line + "\n";
}

std::string FloodConfig(int i) {
  return "id " + std::to_string(0x100 + i) +
         "\nworker 1\nreader 1\nquiet 1\n"
         "on Open direct stream=1 4 0 go\n" +
         Repeated("Worker", kWorkerLines, "25 worker line") +
         Repeated("Worker", kSilentLines, "0 silent line") +
         Repeated("Reader", kReaderLines, "25 reader line") +
         Repeated("Read", kCarrierLines, "25 carrier line");
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The lines the core's console writer says it dropped, in all.
long DroppedLines(const std::string& output) {
  static const std::string kDropped = " log lines dropped: ";
  long dropped = 0;
  for (const std::string& line : LinesWith(output, kDropped)) {
    const std::size_t end = line.find(kDropped);
    const std::size_t start = line.rfind(' ', end - 1) + 1;
    dropped += std::stol(line.substr(start, end - start));
  }
  return dropped;
}

// A console that cannot keep up with the flood loses lines rather than hold
// up the threads that log; each line is then either printed whole or
// counted in a line on dropped lines.
TEST(MisbehaveLogging, FloodsFromManyThreadsArePrintedWholeOrCounted) {
  CoreSandbox sandbox;
  for (int i = 0; i < kFloods; ++i) {
    sandbox.AddProbe(FloodName(i) + ".so", FloodConfig(i));
  }
  sandbox.AddProbe("sink.so",
                   "id 0x900\nmask 7 0xFFFFFFFF\nevents 1\nquiet 1\n");
  CoreProcess core(sandbox, {.terminal = true});
  const std::map<std::string, std::size_t> totals = {
      {"worker line", kFloods * kWorkerLines},
      {"silent line", kFloods * kSilentLines},
      {"reader line", kFloods * kReaderLines},
      {"carrier line", kFloods * kFloods * kCarrierLines}};
  std::size_t pluginLines = 0;
  for (const auto& [text, total] : totals) pluginLines += total;
  auto allAccounted = [&] {
    const std::string output = core.Output();
    std::size_t accounted = DroppedLines(output);
    for (const auto& [text, total] : totals) {
      accounted += Occurrences(output, text);
    }
    return accounted >= pluginLines;
  };
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(120000);
  while (!allAccounted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(allAccounted()) << "lines were neither printed nor counted";
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Errors();

  // Every line whole, in its own colour and under its plugin's name; no line
  // the core should not print.
  const std::string output = core.Output();
  const long dropped = DroppedLines(output);
  std::map<std::string, int> shown;
  long coreLines = 0, printed = 0;
  std::vector<std::string> strange;
  for (const std::string& line : ConsoleLines(output)) {
    const std::string shape = Shape(line);
    if (StartsWith(shape.substr(shape.find('|') + 1), "core  |")) {
      if (line.find(" log lines dropped: ") == std::string::npos) ++coreLines;
      continue;
    }
    ++shown[shape];
    ++printed;
    if (shape.empty() && strange.size() < 5) strange.push_back(line);
  }
  std::map<std::string, int> expected;
  for (int i = 0; i < kFloods; ++i) {
    const std::string name = FloodName(i);
    expected[Expect(kLevel25Colour, name, "worker line")] = kWorkerLines;
    expected[Expect(kLevel0Colour, name, "silent line")] = kSilentLines;
    expected[Expect(kLevel25Colour, name, "reader line")] = kReaderLines;
    expected[Expect(kLevel25Colour, name, "carrier line")] =
        kFloods * kCarrierLines;
  }
  for (const auto& [shape, count] : shown) {
    ASSERT_TRUE(expected.count(shape)) << shape;
    EXPECT_LE(count, expected[shape]) << shape;
  }
  EXPECT_TRUE(strange.empty()) << strange[0];
  // Loaded (level 0) five times, started and stopping: with the plugins'
  // lines, each printed or counted once.
  EXPECT_EQ(printed + coreLines + dropped,
            static_cast<long>(pluginLines) + kFloods + 1 + 2)
      << output.substr(0, 2000);

  // Each log call had its result (level 0: none); every accepted line of
  // level 25 reached the subscriber once, with the core's start line (its
  // stop line came too late).
  long accepted = 0;
  for (int i = 0; i < kFloods; ++i) {
    const std::vector<std::string> log =
        ProbeLog(sandbox, FloodName(i) + ".so");
    EXPECT_EQ(CountOf(log, "log.0") + CountOf(log, "log.1"),
              kWorkerLines + kReaderLines + kFloods * kCarrierLines)
        << FloodName(i);
    EXPECT_EQ(CountOf(log, "log.12345"), kSilentLines) << FloodName(i);
    accepted += CountOf(log, "log.0");
  }
  // What the console drops still reaches the plugins.
  EXPECT_EQ(CountOf(ProbeLog(sandbox, "sink.so"), "Write.0x40"), accepted + 1);
  EXPECT_EQ(core.Errors(), "");
}

}  // namespace
}  // namespace vz::vztest

// Log lines as they leave the real process: the console and the plugins.
#include <gtest/gtest.h>
#include <vuzozor/plugin_api.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/version.h"
#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

const char kStarted[] = "successfully started core version " VZ_VERSION_TEXT;

// Console lines without the terminal's "\r".
std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines = LinesWith(output, "");
  for (std::string& line : lines) {
    // The empty check must come first, since back() on an empty string is undefined.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

// `line` with its first HH:MM:SS time masked; the time, as a second of the
// day, in `second` (-1 when there is none).
std::string MaskTime(std::string line, int* second = nullptr) {
  auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  // Adding 8 to i, instead of subtracting it from the size, keeps lines shorter than 8 characters
  // from wrapping the unsigned size. It also keeps every index up to i + 7 inside the line.
  for (std::size_t i = 0; i + 8 <= line.size(); ++i) {
    if (digit(i) && digit(i + 1) && line[i + 2] == ':' && digit(i + 3) &&
        digit(i + 4) && line[i + 5] == ':' && digit(i + 6) && digit(i + 7)) {
      // For example, 01:02:03 gives 3600 + 120 + 3 = 3723.
      if (second != nullptr) {
        *second = std::stoi(line.substr(i, 2)) * 3600 +
                  std::stoi(line.substr(i + 3, 2)) * 60 +
                  std::stoi(line.substr(i + 6, 2));
      }
      return line.replace(i, 8, "HH:MM:SS");
    }
  }
  if (second != nullptr) *second = -1;
  return line;
}

// The console line that ends with `text`, its time masked.
std::string LineEndingWith(const std::string& output, const std::string& text) {
  for (const std::string& line : Lines(output)) {
    // The size test guards the subtraction, which would otherwise wrap for a line shorter than the
    // text. The first matching line wins.
    if (line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0) {
      return MaskTime(line);
    }
  }
  // This cannot equal a real expected line, so the caller's comparison fails and names the text
  // that was missing.
  return "(no line ending with '" + text + "')";
}

// gmtime_r ignores the TZ setting, so the result is in UTC wherever the test runs.
int SecondOfDay(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  return utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
}

TEST(Logging, StartLineIsGreenWithUtcTimeAndCoreInCyan) {
  CoreSandbox sandbox;
  // Taken before the process starts, and its partner after the line was seen, so the two bracket
  // the moment of printing.
  const std::time_t before = std::time(nullptr);
  // Local time 5 h 30 min east of UTC: a line in local time shows.
  CoreProcess core(sandbox, {.terminal = true, .env = {"TZ=VZT-05:30"}});
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStepWait));
  const std::time_t after = std::time(nullptr);
  const std::vector<std::string> lines = LinesWith(core.Output(), kStarted);
  ASSERT_EQ(lines.size(), 1u);
  int printed = -1;
  EXPECT_EQ(
      MaskTime(lines[0], &printed),
      "\x1b[32mHH:MM:SS\x1b[36m core  \x1b[0m " + std::string(kStarted) + "\r");
  // Within [before, after], counted on a clock that wraps at midnight.
  const int day = 24 * 3600;
  // With before at 23:59:59 (86399) and a line printed at 00:00:01 (1), this gives (1 - 86399 +
  // 86400) % 86400 = 2. A time earlier than before comes out as nearly a whole day and fails the
  // check below.
  const int sinceBefore = (printed - SecondOfDay(before) + day) % day;
  EXPECT_LE(sinceBefore, after - before) << lines[0];
  EXPECT_EQ(core.Stop(), 0);
}

TEST(Logging, PluginLinesOnTheConsole) {
  CoreSandbox sandbox;
  sandbox.AddProbe("LongProbeName.so",
                   "id 0x100\n"
                   "on Load log 25 said during Load\n"
                   "on Open log 0 level 0\n"
                   "on Open log 24 level 24\n"
                   "on Open log 25 level 25\n"
                   "on Open log 50 level 50\n"
                   "on Open log 75 level 75\n"
                   "on Open log 100 level 100\n"
                   "on Open log 101 level 101\n"
                   "on Open log -1 level -1\n"
                   "on Open log 25 50% done %s %d %n\n"
                   "on Open log 25 last\n");
  CoreProcess core(sandbox, {.terminal = true});
  // The last scripted line serves as the end mark for the snapshot that follows.
  ASSERT_TRUE(core.WaitForOutput("longpr\x1b[0m last", kStepWait))
      << core.Output();
  const std::string output = core.Output();
  // Levels 24 and 25 sit on either side of a colour change, while 101 and -1 get no colour codes
  // at all. The name is lowercased and cut to six characters, or padded when shorter, as "?" is.
  // The text with percent signs must appear verbatim, never expanded as a format.
  const std::map<std::string, std::string> expected = {
      {"said during Load", "\x1b[32mHH:MM:SS\x1b[36m ?     \x1b[0m "},
      {"level 0", "\x1b[35mHH:MM:SS\x1b[36m longpr\x1b[0m "},
      {"level 24", "\x1b[35mHH:MM:SS\x1b[36m longpr\x1b[0m "},
      {"level 25", "\x1b[32mHH:MM:SS\x1b[36m longpr\x1b[0m "},
      {"level 50", "\x1b[33mHH:MM:SS\x1b[36m longpr\x1b[0m "},
      {"level 75", "\x1b[31mHH:MM:SS\x1b[36m longpr\x1b[0m "},
      {"level 100", "\x1b[31mHH:MM:SS\x1b[36m longpr\x1b[0m "},
      {"level 101", "HH:MM:SS longpr "},
      {"level -1", "HH:MM:SS longpr "},
      {"50% done %s %d %n", "\x1b[32mHH:MM:SS\x1b[36m longpr\x1b[0m "},
  };
  for (const auto& [text, prefix] : expected) {
    EXPECT_EQ(LineEndingWith(output, text), prefix + text);
  }
  EXPECT_EQ(LineEndingWith(output, "Core: Loaded plugin: LongProbeName.so"),
            "\x1b[35mHH:MM:SS\x1b[36m core  \x1b[0m "
            "Core: Loaded plugin: LongProbeName.so");
  EXPECT_EQ(core.Stop(), 0);
}

// A file name and a text made to look like lines of the core, or to drive
// the operator's terminal, are shown as they are, escaped, on one line each.
TEST(Logging, NamesAndTextsCannotForgeLinesOrDriveTheTerminal) {
  CoreSandbox sandbox;
  const std::string forged =
      std::string("\x1b[32m00:00:00\x1b[36m core  ") + "\x1b[0m " + kStarted;
  sandbox.AddProbe("evil\n" + forged + "\x1b[2J.so",
                   "id 0x100\n"
                   "on Open log 25 clear\x1b[2J\x1b[Hscreen\x1b]0;title\x07 "
                   "csi\xc2\x9b"
                   "2J bad\xff\xc0\xaf utf8 caf\xc3\xa9 \xe2\x82\xac\n"
                   "on Open log 25 last\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("\x1b[0m last", kStepWait)) << core.Output();
  EXPECT_EQ(core.Stop(), 0);
  const std::string output = core.Output();

  const std::string shownName =
      "evil\\x0a\\x1b[32m00:00:00\\x1b[36m core  \\x1b[0m " +
      std::string(kStarted) + "\\x1b[2J.so";
  EXPECT_EQ(LineEndingWith(output, shownName),
            "\x1b[35mHH:MM:SS\x1b[36m core  \x1b[0m Core: Loaded plugin: " +
                shownName);
  // The name column shows what fits of the escaped name whole.
  EXPECT_EQ(LineEndingWith(output, "utf8 caf\xc3\xa9 \xe2\x82\xac"),
            "\x1b[32mHH:MM:SS\x1b[36m evil  \x1b[0m "
            "clear\\x1b[2J\\x1b[Hscreen\\x1b]0;title\\x07 csi\\xc2\\x9b2J "
            "bad\\xff\\xc0\\xaf utf8 caf\xc3\xa9 \xe2\x82\xac");
  // One start line, the core's own; no escape but the colours reaches the
  // terminal.
  std::size_t starts = 0, escapes = 0;
  for (const std::string& line : Lines(output)) {
    if (line.find(kStarted) != std::string::npos &&
        line.rfind("\x1b[32m", 0) == 0) {
      ++starts;
    }
    for (std::size_t at = line.find('\x1b'); at != std::string::npos;
         at = line.find('\x1b', at + 1)) {
      ++escapes;
    }
  }
  EXPECT_EQ(starts, 1u) << output;
  EXPECT_EQ(escapes, 3 * Lines(output).size()) << output;
  EXPECT_EQ(output.find("\x07"), std::string::npos);
}

// Only the syslog sink would carry lines out of the process; the plugins get
// them all the same.
TEST(Logging, NothingOnStandardOutputWhenItIsNoTerminal) {
  CoreSandbox sandbox;
  const std::string probe = sandbox.AddProbe(
      "probe.so",
      "id 0x100\non Open log 0 zero\non Open log 25 info\n"
      "on Open log 50 warning\non Open log 101 off the scale\n");
  CoreProcess core(sandbox);
  // The core leaves the result of a level-0 line as the probe preset it.
  ASSERT_TRUE(WaitForFileText(
      probe + ".log",
      "log result=12345\nlog result=0\nlog result=0\nlog result=0\n",
      kStepWait));
  EXPECT_EQ(core.Stop(), 0);
  // Checked after Stop, so lines logged during shutdown would count too.
  EXPECT_EQ(core.Output(), "");
}

// The block is a byte copy from the core's process, so its data pointer means nothing here; the
// text is therefore kept separately.
struct Delivered {
  _WriteParmsIn block;
  std::string text;
};

// The Write calls the probe recorded, each with the text it carried.
std::vector<Delivered> Writes(const std::string& log) {
  std::vector<Delivered> writes;
  for (const std::string& line : LinesWith(log, "")) {
    if (line.rfind("Write main=", 0) == 0) {
      std::size_t in = line.find(" in=") + 4;
      std::string bytes = FromHex(line.substr(in, line.find(' ', in) - in));
      Delivered write{};
      // The smaller size bounds the copy; a short record leaves the remaining fields zero.
      std::memcpy(&write.block, bytes.data(),
                  std::min(bytes.size(), sizeof write.block));
      writes.push_back(write);
    } else if (line.rfind("Write-data ", 0) == 0 && !writes.empty()) {
      // 11 is the length of "Write-data ". The bytes belong to the latest Write, and the text ends
      // at the first NUL, or runs whole if there is none.
      std::string text = FromHex(line.substr(11));
      writes.back().text = text.substr(0, text.find('\0'));
    }
  }
  return writes;
}

TEST(Logging, LevelZeroIsPrintedButNotDelivered) {
  CoreSandbox sandbox;
  const std::string listener = sandbox.AddProbe(
      "listener.so", "id 0x200\nmask 7 0xFFFFFFFF\nevents 1\n");
  sandbox.AddProbe("talker.so",
                   "id 0x100\non Open log 0 quiet line\n"
                   "on Open log 25 loud line\non Open log 50 warning line\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(WaitForFileText(listener + ".log", "Write-data 7375636365737366",
                              kStepWait))
      << "\"successf...\" was not delivered";
  // Stopping first means the listener's log no longer grows when it is read below.
  EXPECT_EQ(core.Stop(), 0);
  // The process has ended, so a zero timeout is enough to look through the output already
  // collected.
  ASSERT_TRUE(core.WaitForOutput("talker\x1b[0m quiet line", milliseconds(0)))
      << core.Output();

  // Keyed by text, so a repeated line keeps only its last block.
  std::map<std::string, _WriteParmsIn> byText;
  for (const Delivered& write : Writes(sandbox.ReadFile(listener + ".log"))) {
    byText[write.text] = write.block;
  }
  EXPECT_EQ(byText.count("quiet line"), 0u);
  // The core's own level-0 lines must stay undelivered as well.
  for (const auto& [text, block] : byText) {
    EXPECT_NE(text.rfind("Core: Loaded plugin", 0), 0u) << text;
  }
  // These asserts also keep the operator[] lookups below from inserting a zeroed block for a
  // missing line.
  ASSERT_EQ(byText.count("loud line"), 1u);
  ASSERT_EQ(byText.count("warning line"), 1u);
  ASSERT_EQ(byText.count(kStarted), 1u);

  const _WriteParmsIn& loud = byText["loud line"];
  EXPECT_EQ(loud.source, 0x100u);
  EXPECT_EQ(loud.kinds, 0x40u);
  EXPECT_EQ(loud.class_, 0x01000002u);
  EXPECT_EQ(loud.level, 25);
  // The length counts the terminating NUL: nine characters plus one makes 10.
  EXPECT_EQ(loud.length, sizeof "loud line");
  EXPECT_EQ(byText["warning line"].level, 50);
  EXPECT_EQ(byText[kStarted].source, VZ_CORE_MODULE_ID);
  EXPECT_EQ(byText[kStarted].level, 25);
}

}  // namespace
}  // namespace vz::vztest

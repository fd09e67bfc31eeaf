// A typed builder of the probe's configuration (probe_plugin.cpp reads it):
// what a test asks of a probe copy, checked as it is written, and the text
// the probe reads.
//
//   sandbox.AddProbe("p.so", ProbeScript()
//                                .Id(0x10)
//                                .On(ProbeTrigger::kOpen)
//                                .Post(VZ_KIND_3, 0, "one")
//                                .Post(VZ_KIND_3, 0, "two"));
//   sandbox.AddProbe("s.so", ProbeScript().Id(0x21).Events().Mask(3, 0x70));
//
// Gives "id 0x10\non Open post 4 0 one\non Open post 4 0 two\n" and
// "id 0x21\nevents 1\nmask 3 0x70\n". The probe splits its lines at blanks
// and takes a leading "name=value" word of a post as an option; so a text
// the probe would read otherwise than written (a line end, two blanks in a
// row, a blank at an end, an '=' in the first word of a post's text) is
// refused here with std::invalid_argument rather than posted changed.
#ifndef VZ_TESTS_PROBE_PROBE_SCRIPT_H_
#define VZ_TESTS_PROBE_PROBE_SCRIPT_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vz::vztest {

// When the actions after On() run (see probe_plugin.cpp): the entry points;
// kPacket, a supervisor packet's IOCTL; kLoop, again and again on the worker
// thread until Close; kWorkerEnd and kReaderEnd, as those threads return.
// Result() and Keep() take the entry points alone.
enum class ProbeTrigger {
  kLoad,
  kOpen,
  kClose,
  kUnload,
  kWrite,
  kIoctl,
  kRead,
  kWorker,
  kReader,
  kPacket,
  kLoop,
  kWorkerEnd,
  kReaderEnd,
};

// How Write and configuration IOCTLs treat their blocks (Keep()).
enum class ProbeKeep {
  kNone = 0,  // give every block back on return
  kAll = 1,   // keep each until a Release()
  kEverySecond = 2,
  kCareless = 3,  // remember each for Release() without asking to keep it
};

// Options of a post, as the probe's "name=value" words.
struct ProbePost {
  std::optional<uint32_t> stream;  // stream=<n>
  bool streamOfRead = false;       // stream=read: the Read call's stream
  std::optional<uint32_t> admit;   // admit=<n>
  std::optional<int32_t> level;    // level=<n>
  bool fill = false;               // fill=1: unread bytes set to offsets
  bool seq = false;                // seq=1: the text is "#seq <id> <n>"
};

class ProbeScript {
 public:
  // ---- What Load answers ----
  ProbeScript& Id(uint32_t pluginId) { return Line("id " + Hex(pluginId)); }
  // The subscription word for kind bit `kindBit` (1 to 9).
  ProbeScript& Mask(int kindBit, uint32_t word) {
    if (kindBit < 1 || kindBit > 9) Refuse("kind bit out of 1..9");
    return Line("mask " + std::to_string(kindBit) + " " + Hex(word));
  }
  ProbeScript& Events(bool wanted = true) { return Flag("events", wanted); }
  ProbeScript& Worker(bool wanted = true) { return Flag("worker", wanted); }
  ProbeScript& Reader(bool wanted = true) { return Flag("reader", wanted); }

  // ---- How the probe answers ----
  ProbeScript& Result(ProbeTrigger entry, int32_t rc, int32_t error = 0) {
    if (entry >= ProbeTrigger::kPacket) Refuse("a result for no entry point");
    return Line("result " + std::string(Name(entry)) + " " +
                std::to_string(rc) + " " + std::to_string(error));
  }
  // `only`: Write or Ioctl alone; any other entry is refused.
  ProbeScript& Keep(ProbeKeep keep,
                    std::optional<ProbeTrigger> only = std::nullopt) {
    std::string line = "keep " + std::to_string(static_cast<int>(keep));
    if (only) {
      if (*only != ProbeTrigger::kWrite && *only != ProbeTrigger::kIoctl) {
        Refuse("keep applies to Write or Ioctl");
      }
      line += std::string(" ") + Name(*only);
    }
    return Line(line);
  }
  ProbeScript& Quiet(bool quiet = true) { return Flag("quiet", quiet); }
  ProbeScript& Window(uint32_t undelivered) {
    return Line("window " + std::to_string(undelivered));
  }

  // ---- Actions: each runs, in order, when the last On()'s trigger
  // happens ----
  ProbeScript& On(ProbeTrigger trigger) {
    trigger_ = trigger;
    return *this;
  }
  // The next action runs `times` times and records one line.
  ProbeScript& Repeat(uint32_t times) {
    repeat_ = times;
    return *this;
  }
  ProbeScript& Post(uint32_t kinds, uint32_t eventClass,
                    std::string_view text = {}, const ProbePost& post = {}) {
    return Action("post" + Options(post) + " " + Hex(kinds) + " " +
                  Hex(eventClass) + Words(text, true));
  }
  ProbeScript& Direct(uint32_t kinds, uint32_t eventClass,
                      std::string_view text = {},
                      std::optional<uint32_t> stream = std::nullopt) {
    const std::string option =
        stream ? " stream=" + std::to_string(*stream) : "";
    return Action("direct" + option + " " + Hex(kinds) + " " + Hex(eventClass) +
                  Words(text, true));
  }
  ProbeScript& Cancel(uint32_t stream) {
    return Action("cancel " + std::to_string(stream));
  }
  // With `withNul` false, the text goes without its NUL in a block of its
  // own length.
  ProbeScript& Log(int32_t level, std::string_view text, bool withNul = true) {
    if (text.empty()) Refuse("a log line needs a text");
    return Action(std::string("log") + (withNul ? "" : " nul=0") + " " +
                  std::to_string(level) + Words(text, false));
  }
  // With `seq`, the text is "#seq <id> <n>" instead (see the probe).
  ProbeScript& Send(std::string_view text, bool seq = false) {
    if (seq) return Action("send seq=1");
    if (text.empty()) Refuse("a send needs a text");
    const std::string_view first = text.substr(0, text.find(' '));
    if (first == "null" || first == "seq=1") {
      Refuse("the first word of a send's text would be an option: \"" +
             std::string(text) + "\"");
    }
    return Action("send" + Words(text, false));
  }
  // Gives back every kept block.
  ProbeScript& Release() { return Action("release"); }
  ProbeScript& Mark(std::string_view text) {
    if (text.empty()) Refuse("a mark needs a text");
    return Action("mark" + Words(text, false));
  }
  ProbeScript& Peek() { return Action("peek"); }
  ProbeScript& WaitWorker() { return Action("wait-worker"); }
  ProbeScript& WaitClose(uint32_t ms) {
    return Action("wait-close " + std::to_string(ms));
  }
  ProbeScript& Sleep(uint32_t ms) {
    return Action("sleep " + std::to_string(ms));
  }

  // The configuration text, a line a directive.
  const std::string& Text() const { return text_; }
  // So that sandbox.AddProbe("p.so", ProbeScript()...) reads as it is.
  operator const std::string&() const { return text_; }

 private:
  [[noreturn]] static void Refuse(const std::string& why) {
    throw std::invalid_argument("ProbeScript: " + why);
  }

  static std::string Hex(uint32_t value) {
    if (value < 10) return std::to_string(value);
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
  }

  static const char* Name(ProbeTrigger trigger) {
    static const char* const kNames[] = {
        "Load",   "Open",   "Close",  "Unload", "Write",     "Ioctl",    "Read",
        "Worker", "Reader", "Packet", "Loop",   "WorkerEnd", "ReaderEnd"};
    return kNames[static_cast<int>(trigger)];
  }

  // " <text>" as the probe will read it back, or "" for no text.
  static std::string Words(std::string_view text, bool afterOptions) {
    if (text.empty()) return "";
    if (text.find_first_of("\n\r\t\v\f") != std::string_view::npos) {
      Refuse("a text with a line end or a tab");
    }
    if (text.front() == ' ' || text.back() == ' ' ||
        text.find("  ") != std::string_view::npos) {
      Refuse("a text the probe would read with other blanks: \"" +
             std::string(text) + "\"");
    }
    if (afterOptions &&
        text.substr(0, text.find(' ')).find('=') != std::string_view::npos) {
      Refuse("the first word of a post's text would be an option: \"" +
             std::string(text) + "\"");
    }
    return " " + std::string(text);
  }

  static std::string Options(const ProbePost& post) {
    std::string options;
    if (post.streamOfRead) {
      options += " stream=read";
    } else if (post.stream) {
      options += " stream=" + std::to_string(*post.stream);
    }
    if (post.admit) options += " admit=" + std::to_string(*post.admit);
    if (post.level) options += " level=" + std::to_string(*post.level);
    if (post.fill) options += " fill=1";
    if (post.seq) options += " seq=1";
    return options;
  }

  ProbeScript& Flag(const char* key, bool on) {
    return Line(std::string(key) + (on ? " 1" : " 0"));
  }

  ProbeScript& Line(const std::string& line) {
    text_ += line;
    text_ += '\n';
    return *this;
  }

  ProbeScript& Action(const std::string& action) {
    if (!trigger_) Refuse("an action before On(): " + action);
    std::string line = std::string("on ") + Name(*trigger_) + " ";
    if (repeat_) line += "repeat " + std::to_string(*repeat_) + " ";
    repeat_.reset();
    return Line(line + action);
  }

  std::string text_;
  std::optional<ProbeTrigger> trigger_;
  std::optional<uint32_t> repeat_;
};

}  // namespace vz::vztest

#endif  // VZ_TESTS_PROBE_PROBE_SCRIPT_H_

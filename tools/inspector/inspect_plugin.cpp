#include "tools/inspector/inspect_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/child_start.h"
#include "plugins/plugin_paths.h"
#include "tools/inspector/child_host.h"
#include "tools/inspector/elf_symbols.h"

namespace inspector {
namespace {

using Clock = std::chrono::steady_clock;

// A plugin that posts in answer to its own events could fill the memory:
// the trace keeps its first and its last lines, and drops lines from the
// middle a chunk at a time.
constexpr std::size_t kTraceHead = 10000;
constexpr std::size_t kTraceTail = 10000;
// Erasing moves the whole tail, so it is done once per 1000 lines and not for each new one.
constexpr std::size_t kTraceChunk = 1000;

// A missing or unreadable word gives 0; nothing is reported.
uint32_t Unsigned(const std::string& word) {
  return static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 10));
}

// Steps may return in another order than they began. The search runs from the newest back and
// skips finished ones, so when a name occurs twice the result goes to its latest open step. A
// result without an open step is dropped.
void ApplyResult(std::istringstream& words, Inspection& inspection) {
  std::string name;
  long long rc = 0, error = 0, nanoseconds = 0;
  words >> name >> rc >> error >> nanoseconds;
  for (auto step = inspection.steps.rbegin(); step != inspection.steps.rend();
       ++step) {
    if (step->name != name || step->returned) continue;
    step->returned = true;
    step->rc = static_cast<int32_t>(rc);
    step->error = static_cast<int32_t>(error);
    step->nanoseconds = nanoseconds;
    return;
  }
}

// The hex is the raw memory of the struct, two digits per byte, which works because the forked
// child shares its layout. With any other length loadReported stays false, and Loaded() is then
// false too.
void ApplyLoadOut(const std::string& hex, Inspection& inspection) {
  auto* bytes = reinterpret_cast<unsigned char*>(&inspection.info);
  if (hex.size() != 2 * sizeof inspection.info) return;
  for (std::size_t i = 0; i < sizeof inspection.info; ++i) {
    bytes[i] = static_cast<unsigned char>(
        std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  inspection.loadReported = true;
}

void ApplyLog(std::istringstream& words, Inspection& inspection) {
  LogLine log;
  std::string level, source;
  words >> level >> source;
  log.level = static_cast<int32_t>(std::strtol(level.c_str(), nullptr, 10));
  log.source = Unsigned(source);
  // Only the one separating space is removed, so a plugin's own indentation survives: with three
  // spaces before the text, two are kept.
  if (words.peek() == ' ') words.get();
  std::getline(words, log.text);
  inspection.logs.push_back(log);
}

void ApplyCall(std::istringstream& words, Inspection& inspection) {
  std::string kinds, eventClass, source, length;
  words >> kinds >> eventClass >> source >> length;
  inspection.calls.push_back({Unsigned(kinds), Unsigned(eventClass),
                              Unsigned(source), Unsigned(length)});
}

void ApplyTrace(std::istringstream& words, Inspection& inspection) {
  TraceLine line;
  words >> line.nanoseconds >> line.thread;
  if (words.peek() == ' ') words.get();
  std::getline(words, line.text);
  std::vector<TraceLine>& trace = inspection.trace;
  trace.push_back(std::move(line));
  if (trace.size() < kTraceHead + kTraceTail + kTraceChunk) return;
  // At 21000 lines, those at index 10000 to 10999 go, leaving 20000. The first 10000 are never
  // touched, so the gap stays at the same index however often this happens.
  trace.erase(trace.begin() + kTraceHead,
              trace.begin() + kTraceHead + kTraceChunk);
  inspection.traceLeftOut += kTraceChunk;
  inspection.traceGap = kTraceHead;
}

void ApplyDescription(std::istringstream& words, Description& description) {
  std::string field;
  words >> field;
  if (field == "found") {
    description.present = true;
  } else if (field == "unreadable") {
    words >> field;
    (field == "posts" ? description.postsUnreadable
                      : description.takesUnreadable) = true;
  } else if (field == "posts" || field == "takes") {
    std::string kinds, eventClass;
    words >> kinds >> eventClass;
    (field == "posts" ? description.posts : description.takes)
        .push_back({Unsigned(kinds), Unsigned(eventClass)});
  } else {
    std::string text;
    if (words.peek() == ' ') words.get();
    std::getline(words, text);
    if (field == "name") description.name = text;
    if (field == "version") description.version = text;
    if (field == "summary") description.summary = text;
  }
}

void ApplyProblem(std::istringstream& words, Inspection& inspection) {
  std::string severity, text;
  words >> severity;
  std::getline(words >> std::ws, text);
  // Any word other than "error" counts as a warning.
  inspection.problems.push_back(
      {severity == "error" ? Severity::kError : Severity::kWarning, text});
}

void ApplyCrash(std::istringstream& words, Inspection& inspection) {
  int signal = 0;
  // The signal number is only read past here; RecordEnding takes it from the wait status. An empty
  // call is sent as "-", since an empty word could not be read back.
  words >> signal >> inspection.crashThread >> inspection.crashCall;
  if (inspection.crashCall == "-") inspection.crashCall.clear();
  inspection.crashReported = true;
}

uintptr_t Address(const std::string& word) {
  return static_cast<uintptr_t>(std::strtoull(word.c_str(), nullptr, 16));
}

void ApplyFrame(std::istringstream& words, Inspection& inspection) {
  Frame frame;
  std::string address, base;
  int exact = 0;
  words >> address >> exact >> base >> frame.symbol;
  // The file comes last and takes the rest of the line, so its path may contain spaces.
  std::getline(words >> std::ws, frame.file);
  frame.address = Address(address);
  frame.base = Address(base);
  frame.exact = exact != 0;
  if (frame.symbol == "-") frame.symbol.clear();
  if (frame.file == "?") frame.file.clear();
  inspection.frames.push_back(std::move(frame));
}

// "#2 x.so: function+0x1c", from the file's own symbol table first: the
// exported name dladdr found may be a neighbour of a static function.
void NameFrames(Inspection& inspection) {
  int depth = 0;
  for (Frame& frame : inspection.frames) {
    const std::size_t slash = frame.file.rfind('/');
    const std::string object = frame.file.empty() ? "?"
                               : slash == std::string::npos
                                   ? frame.file
                                   : frame.file.substr(slash + 1);
    // A return address names the call before it.
    const uintptr_t lookup = frame.address - (frame.exact ? 0 : 1);
    FunctionAt function;
    char text[512];
    if (!frame.file.empty() &&
        FindFunction(frame.file, frame.base, lookup, function)) {
      std::snprintf(text, sizeof text, "#%d %s: %s+0x%llx", depth,
                    object.c_str(), function.name.c_str(),
                    static_cast<unsigned long long>(function.offset +
                                                    (frame.exact ? 0 : 1)));
    } else if (!frame.symbol.empty()) {
      std::snprintf(text, sizeof text, "#%d %s: %s", depth, object.c_str(),
                    frame.symbol.c_str());
    } else {
      std::snprintf(
          text, sizeof text, "#%d %s+0x%llx", depth, object.c_str(),
          static_cast<unsigned long long>(frame.address - frame.base));
    }
    frame.text = text;
    // Appended outside the buffer, so a long name cut at 511 characters does not cost the source
    // line.
    if (!frame.line.empty()) frame.text += " (" + frame.line + ")";
    ++depth;
  }
}

// One line of the child's report (see child_host.h) about one plugin.
// Returns true for "done".
bool ApplyLine(const std::string& line, Inspection& inspection) {
  std::istringstream words(line);
  std::string tag, word;
  words >> tag;
  if (tag == "step") {
    inspection.steps.emplace_back();
    words >> inspection.steps.back().name;
  } else if (tag == "result") {
    ApplyResult(words, inspection);
  } else if (tag == "open-error") {
    std::getline(words >> std::ws, inspection.openError);
  } else if (tag == "symbols") {
    words >> word;
    inspection.symbols = Unsigned(word);
  } else if (tag == "load-out") {
    words >> word;
    ApplyLoadOut(word, inspection);
  } else if (tag == "log") {
    ApplyLog(words, inspection);
  } else if (tag == "call") {
    ApplyCall(words, inspection);
  } else if (tag == "trace") {
    ApplyTrace(words, inspection);
  } else if (tag == "describe") {
    ApplyDescription(words, inspection.description);
  } else if (tag == "problem") {
    ApplyProblem(words, inspection);
  } else if (tag == "crash") {
    ApplyCrash(words, inspection);
  } else if (tag == "frame") {
    ApplyFrame(words, inspection);
  } else if (tag == "line" && !inspection.frames.empty()) {
    std::getline(words >> std::ws, inspection.frames.back().line);
  }
  return tag == "done";
}

// A line of the child's report: "@N ..." is about plugin N, the others about
// every plugin.
bool RouteLine(const std::string& line, std::vector<Inspection>& inspections) {
  if (line.size() > 1 && line[0] == '@') {
    const std::size_t space = line.find(' ');
    const std::size_t place = std::strtoul(line.c_str() + 1, nullptr, 10);
    if (space == std::string::npos || place >= inspections.size()) return false;
    return ApplyLine(line.substr(space + 1), inspections[place]);
  }
  bool done = false;
  for (Inspection& inspection : inspections) {
    done = ApplyLine(line, inspection) || done;
  }
  return done;
}

// Reads what is there without blocking; false at end of file.
bool Drain(int fd, std::string& pending, std::vector<Inspection>& inspections,
           bool& done) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;
    if (n < 0) return true;  // EAGAIN: nothing more for now
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      done = RouteLine(pending.substr(0, end), inspections) || done;
      pending.erase(0, end + 1);
    }
  }
}

void RecordEnding(int status, bool done, Inspection& inspection) {
  // Tested before done, so a child killed by a signal after its full report still counts as
  // crashed.
  if (WIFSIGNALED(status)) {
    inspection.ending = Ending::kCrashed;
    inspection.status = WTERMSIG(status);
  } else if (!done) {
    inspection.ending = Ending::kExited;
    inspection.status = WEXITSTATUS(status);
  } else {
    // Finished, but what the child ran under may have failed it since:
    // valgrind's --error-exitcode, say.
    inspection.status = WEXITSTATUS(status);
  }
}

// Reads the child's report until it ends, or kills it at the deadline.
void Collect(int fd, pid_t child, const InspectOptions& options,
             std::vector<Inspection>& inspections) {
  const auto deadline =
      Clock::now() + options.timeout + std::chrono::milliseconds(options.runMs);
  std::string pending;
  bool done = false;
  bool open = true;
  for (;;) {
    int status = 0;
    const bool ended = waitpid(child, &status, WNOHANG) == child;
    if (open) open = Drain(fd, pending, inspections, done);
    if (ended) {
      for (Inspection& inspection : inspections) {
        RecordEnding(status, done, inspection);
      }
      return;
    }
    if (Clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      if (open) Drain(fd, pending, inspections, done);
      for (Inspection& inspection : inspections) {
        inspection.ending = Ending::kTimedOut;
      }
      return;
    }
    pollfd ready{fd, POLLIN, 0};
    if (open) {
      poll(&ready, 1, 20);
    } else {
      usleep(10000);  // the pipe is shut but the child lives on
    }
  }
}

}  // namespace

Inspection InspectPlugin(const std::string& path,
                         const InspectOptions& options) {
  return InspectTogether({path}, options).front();
}

std::vector<Inspection> InspectTogether(std::vector<std::string> paths,
                                        const InspectOptions& options) {
  // The core's load order, as if the files shared its plugin directory.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) {
                     return vz::PluginLoadsBefore(
                         boost::filesystem::path(a).filename(),
                         boost::filesystem::path(b).filename());
                   });
  std::vector<Inspection> inspections(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    inspections[i].path = paths[i];
    const std::size_t slash = paths[i].rfind('/');
    inspections[i].fileName =
        slash == std::string::npos ? paths[i] : paths[i].substr(slash + 1);
  }
  auto failAll = [&inspections](const char* what) {
    for (Inspection& inspection : inspections) {
      inspection.problems.push_back(
          {Severity::kError, std::string("cannot inspect: ") + what + ": " +
                                 std::strerror(errno)});
    }
  };

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    failAll("pipe");
    return inspections;
  }
  // No exec: the child host is this program, and keeps its descriptors.
  const pid_t child = vz::StartChild(
      vz::ChildSetup{},
      [&] {
        close(fds[0]);
        RunChildHost(paths, fds[1], options);
      },
      [](const char* step, int error) {
        std::fprintf(stderr,
                     "vuzozor-inspect: cannot start the child: %s: %s\n", step,
                     std::strerror(error));
      });
  close(fds[1]);
  if (child < 0) {
    failAll("fork");
    close(fds[0]);
    return inspections;
  }
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  Collect(fds[0], child, options, inspections);
  close(fds[0]);
  // A crash takes the others along: said of them, not held against them.
  for (const Inspection& crashed : inspections) {
    if (!crashed.crashReported || inspections.size() == 1) continue;
    for (Inspection& other : inspections) {
      if (!other.crashReported) other.crashedWith = crashed.fileName;
    }
    break;
  }
  for (Inspection& inspection : inspections) {
    std::stable_sort(inspection.trace.begin(), inspection.trace.end(),
                     [](const TraceLine& a, const TraceLine& b) {
                       return a.nanoseconds < b.nanoseconds;
                     });
    inspection.traced = options.runMs > 0;
    NameFrames(inspection);
    const Step* opening = inspection.FindStep("dlopen");
    inspection.opened =
        opening != nullptr && opening->returned && opening->rc == 0;
  }
  return inspections;
}

}  // namespace inspector

/*
 * Formats the child's report lines and writes them to a descriptor shared by the whole process.
 * Report and Trace both build a line in a stack buffer, put a prefix before the caller's text
 * through Append, and hand it to WriteLine. The descriptor, trace switch, start time and plugin
 * names are plain globals without a lock, so they must be set before other threads run. The
 * thread's name, current call and current plugin are thread-local.
 */
#include "tools/inspector/child_report.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace inspector {
namespace {

constexpr std::size_t kViewBytes = 32;

// Written by SetReportFd before any other thread runs, read-only after.
int reportFd = -1;
bool tracing = false;
int64_t startedNs = 0;
std::vector<std::string> hostedNames;  // empty for one plugin

thread_local const char* threadName = nullptr;
thread_local char ownName[32];
thread_local const char* currentCall = nullptr;
// A thread that never enters a PluginScope keeps -1, so its lines carry no plugin tag or name.
thread_local int currentPlugin = -1;

// "@N " when the line is about one of several plugins.
int PluginTag(char* line, std::size_t size) {
  if (hostedNames.empty() || currentPlugin < 0) return 0;
  return std::snprintf(line, size, "@%d ", currentPlugin);
}

// "name: " for a trace line of a thread in one of several plugins.
const char* PluginPrefix() {
  if (hostedNames.empty() || currentPlugin < 0 ||
      currentPlugin >= static_cast<int>(hostedNames.size())) {
    return "";
  }
  return hostedNames[static_cast<std::size_t>(currentPlugin)].c_str();
}

// Overwrites the byte at `length` with the newline, so the buffer needs room for one byte past the
// text. A short write is continued from where it stopped; an error other than EINTR drops the rest
// of the line without telling the caller.
void WriteLine(char* line, int length) {
  line[length++] = '\n';
  for (const char* at = line; length > 0;) {
    const ssize_t n = write(reportFd, at, static_cast<std::size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    length -= static_cast<int>(n);
  }
}

// Formats into `line` after `used` bytes, cut to fit with room for '\n'.
int Append(char* line, std::size_t size, int used, const char* format,
           va_list args) {
  int length = std::vsnprintf(line + used, size - 1 - used, format, args);
  if (length < 0) return -1;
  length += used;
  // vsnprintf returns the length the text would have had uncut. For a 1024-byte buffer the cap is
  // 1022 characters, so the newline replaces the NUL at index 1022 and 1023 bytes go out.
  if (length > static_cast<int>(size) - 2) length = static_cast<int>(size) - 2;
  return length;
}

}  // namespace

void SetReportFd(int fd, bool trace) {
  reportFd = fd;
  tracing = trace;
  startedNs = NowNs();
}

int ReportFd() { return reportFd; }

void SetHostedNames(std::vector<std::string> names) {
  // A single name is dropped: the empty list is what turns off both the tag and the prefix.
  if (names.size() > 1) hostedNames = std::move(names);
}

bool Tracing() { return tracing; }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Report(const char* format, ...) {
  char line[1024];
  const int tag = PluginTag(line, sizeof line);
  va_list args;
  va_start(args, format);
  const int length = Append(line, sizeof line, tag, format, args);
  va_end(args);
  if (length >= 0) WriteLine(line, length);
}

void Trace(const char* format, ...) {
  if (!tracing) return;
  char line[1024];
  const char* plugin = PluginPrefix();
  const int used =
      std::snprintf(line, sizeof line, "trace %lld %s %s%s",
                    static_cast<long long>(NowNs() - startedNs),
                    ThisThreadName(), plugin, *plugin != '\0' ? ": " : "");
  // A long plugin name can push `used` past the buffer. Append's unsigned `size - 1 - used` would
  // then wrap to a huge limit, so the line is dropped.
  if (used < 0 || used >= static_cast<int>(sizeof line) - 2) return;
  va_list args;
  va_start(args, format);
  const int length = Append(line, sizeof line, used, format, args);
  va_end(args);
  if (length >= 0) WriteLine(line, length);
}

// Keeps the pointer, not a copy: the text must last as long as the thread may report.
void NameThisThread(const char* name) { threadName = name; }

const char* ThisThreadName() {
  if (threadName != nullptr) return threadName;
  std::snprintf(ownName, sizeof ownName, "thread-%ld", syscall(SYS_gettid));
  threadName = ownName;
  return threadName;
}

void SetCurrentCall(const char* call) { currentCall = call; }

const char* CurrentCall() { return currentCall; }

int CurrentPlugin() { return currentPlugin; }

// Saving the previous place lets scopes nest; each must end on the thread that began it.
PluginScope::PluginScope(int plugin) : previous_(currentPlugin) {
  currentPlugin = plugin;
}

PluginScope::~PluginScope() { currentPlugin = previous_; }

std::string PayloadView(const void* data, std::size_t length) {
  if (data == nullptr || length == 0) return "";
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t shown = length < kViewBytes ? length : kViewBytes;
  // A trailing NUL, as log lines and C strings carry, still reads as text.
  std::size_t text = shown;
  // Only an uncut block can lose its NUL: "hello" with its NUL has length 6 and shows five
  // characters, while a 40-byte block is cut to 32 and keeps all of them.
  if (text == length && bytes[text - 1] == '\0') --text;
  bool printable = true;
  for (std::size_t i = 0; i < text && printable; ++i) {
    // A newline fails this test too, so the hex form keeps the payload on one report line.
    printable = bytes[i] >= 0x20 && bytes[i] < 0x7F;
  }
  std::string view;
  if (printable) {
    view = "\"";
    for (std::size_t i = 0; i < text; ++i) {
      if (bytes[i] == '"' || bytes[i] == '\\') view += '\\';
      view += static_cast<char>(bytes[i]);
    }
    view += "\"";
  } else {
    char hex[4];
    for (std::size_t i = 0; i < shown; ++i) {
      std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : "", bytes[i]);
      view += hex;
    }
  }
  if (shown < length) view += " ...";
  return view;
}

std::string SizeAndView(const void* data, std::size_t length) {
  return std::to_string(length) + (length == 1 ? " byte" : " bytes") +
         (length != 0 ? " " + PayloadView(data, length) : "");
}

}  // namespace inspector

// console: prints a one-line summary of what it hears from the core.
//
// The subscriber's side of the interface: subscription words and the match
// value, Write and its blocks, and the configuration documents that every
// plugin gets through IOCTL code 2. It subscribes to log events, to the
// heartbeat example's beats and to the core's memory-status document, and
// summarises the core settings document and the statistics report.
//
// It prints straight to standard output, the core's console, not through the
// core's log: a log line of its own would come back to it as a log event.
#include <vuzozor/plugin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kPluginId = 0x00120000;  // plugin number 0x012

constexpr uint32_t kBeatClass = 0x00000100;  // heartbeat's status events

// The core's entry and the identifier, kept by Load; only Guard calls the
// core, to log an exception.
vuzozor::Plugin plugin;

// Everything below runs on the core's main thread: Write, the configuration
// IOCTL, Load and Close all come from it, so none of it needs a lock.
std::vector<std::pair<uint32_t, std::string>> names;
unsigned logLines = 0, events = 0, documents = 0;

void Print(const std::string& line) {
  std::printf("console: %s\n", line.c_str());
  std::fflush(stdout);  // standard output may be a pipe rather than a terminal
}

// The short name the report gave `id`, or the identifier in hex.
std::string NameOf(uint32_t id) {
  if (id == VZ_CORE_MODULE_ID) return "core";
  for (const auto& [known, name] : names) {
    if (known == id) return name;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", id);
  return hex;
}

// The value of attribute `name` in the element text, or "". Enough for the
// core's documents, which escape nothing; a real plugin uses an XML parser.
std::string Attribute(std::string_view element, const char* name) {
  const std::string key = std::string(" ") + name + "=\"";
  std::size_t at = element.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  return std::string(element.substr(at, element.find('"', at) - at));
}

// Each element whose start tag begins with `open` (say "<Plugin "), as the
// text of its start tag.
std::vector<std::string_view> Elements(std::string_view text,
                                       const char* open) {
  std::vector<std::string_view> found;
  for (std::size_t at = text.find(open); at != std::string_view::npos;
       at = text.find(open, at + 1)) {
    found.push_back(text.substr(at, text.find('>', at) - at));
  }
  return found;
}

long Number(const std::string& text) {
  return std::strtol(text.c_str(), nullptr, 10);
}

// plugins.xml as published: a Module element for the core, holding one Plugin
// element per plugin (the core's own first) and the supervisor's Library,
// then a Module element per file that failed to load; those failed files
// also have a Plugin element in the core's Module.
void SummariseReport(std::string_view text) {
  std::vector<std::string_view> modules = Elements(text, "<Module ");
  std::vector<std::string> failed;
  for (std::size_t i = 1; i < modules.size(); ++i) {
    failed.push_back(Attribute(modules[i], "Name"));
  }
  names.clear();
  std::string loaded;
  for (std::string_view plugin : Elements(text, "<Plugin ")) {
    const std::string file = Attribute(plugin, "Filename");
    const auto id = static_cast<uint32_t>(Number(Attribute(plugin, "ID")));
    if (id == VZ_CORE_MODULE_ID ||
        std::find(failed.begin(), failed.end(), file) != failed.end()) {
      continue;
    }
    names.emplace_back(id, file.substr(0, file.rfind('.')));
    loaded += (loaded.empty() ? "" : ", ") + file;
  }
  std::string line = "report: " + std::to_string(names.size()) +
                     " plugins loaded (" + loaded + "), " +
                     std::to_string(failed.size()) + " failed";
  for (std::string_view library : Elements(text, "<Library ")) {
    line += ", supervisor " + Attribute(library, "Filename") + " " +
            Attribute(library, "Version");
  }
  Print(line);
}

void SummariseSettings(std::string_view text) {
  std::vector<std::string_view> product = Elements(text, "<Product ");
  std::vector<std::string_view> memory = Elements(text, "<Memory ");
  if (product.empty() || memory.empty()) return;
  Print("settings: " + Attribute(product[0], "Family") + " " +
        Attribute(product[0], "Version") + ", memory throttling " +
        (Attribute(memory[0], "Throttling") == "1" ? "on" : "off"));
}

void SummariseMemoryStatus(std::string_view text) {
  std::vector<std::string_view> memory = Elements(text, "<Memory ");
  if (memory.empty()) return;
  const std::time_t time = Number(Attribute(memory[0], "Time"));
  std::tm utc{};
  gmtime_r(&time, &utc);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &utc);
  Print(std::string("memory: ") +
        (Attribute(memory[0], "Throttling") == "1" ? "throttling video"
                                                   : "not throttling") +
        " at " + stamp + " UTC");
}

std::string_view TextOf(const _WriteParmsIn& event) {
  if (event.data == nullptr) return {};
  std::string_view text(static_cast<const char*>(event.data), event.length);
  // Log lines count their terminating NUL in `length`.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

void Summarise(const _WriteParmsIn& event) {
  const std::string_view text = TextOf(event);
  if ((event.kinds & VZ_KIND_LOG) && (event.class_ & VZ_CLASS_LOG)) {
    ++logLines;
    Print("log from " + NameOf(event.source) + " at level " +
          std::to_string(event.level) + ": " + std::string(text));
    return;
  }
  if (event.source == VZ_CORE_MODULE_ID && event.class_ == VZ_CLASS_DOCUMENT) {
    ++documents;
    SummariseMemoryStatus(text);
    return;
  }
  ++events;
  char kinds[48];
  std::snprintf(kinds, sizeof kinds,
                " (kind 0x%03X, class 0x%08X): ", event.kinds, event.class_);
  Print("event from " + NameOf(event.source) + kinds + std::string(text));
}

}  // namespace

VZ_ENTRY(Load)(void* in, void* out) {
  auto* info = static_cast<_LoadParmsOut*>(out);
  // An event of class c is delivered to the word of each kind bit it
  // carries when that word holds every bit of the match value: class bits
  // 24..30 move up one place, so the core's class 0x01000010 needs
  // 0x02000010 in a word. One word per kind bit:
  vz_subscribe(info, VZ_KIND_STATUS,
               vuzozor::DeliveryMatch(VZ_CLASS_DOCUMENT) |
                   vuzozor::DeliveryMatch(kBeatClass));
  vz_subscribe(info, VZ_KIND_LOG, vuzozor::DeliveryMatch(VZ_CLASS_LOG_EVENT));
  // The word of VZ_KIND_CLOSE_KEY is also the close key: plugins close in
  // descending order of it, and 0 closes this one after the echo example
  // (whose key is 0x10).
  info->wantsEvents = 1;  // deliver the subscribed events to Write
  return plugin.Load(in, out, kPluginId);
}

// One queued event. The block is the core's copy; setting `keep` in the
// out-block would keep it past this call (then give it back with
// VZ_KINDS_RELEASE). Log lines of level 0 never get here. No exception may
// leave an entry point: Guard logs one that would and returns -1.
VZ_ENTRY(Write)(void* in, void*) {
  return plugin.Guard("Write", [&] {
    Summarise(*static_cast<_WriteParmsIn*>(in));
    return 0;
  });
}

// Code 2: a configuration document, which the core hands to every plugin
// whatever its subscriptions: the core settings and the statistics report.
VZ_ENTRY(IOCTL)(void* in, void*) {
  const auto& request = *static_cast<_IoctlParmsIn*>(in);
  if (request.code != VZ_IOCTL_CONFIG || request.data == nullptr) return 0;
  return plugin.Guard("IOCTL", [&] {
    ++documents;
    std::string_view text(static_cast<const char*>(request.data),
                          request.length);
    if (text.find("<Modules ") != std::string_view::npos) {
      SummariseReport(text);
    } else {
      SummariseSettings(text);
    }
    return 0;
  });
}

VZ_ENTRY(Close)(void*, void*) {
  std::printf(
      "console: closed after %u log lines, %u events and %u documents\n",
      logLines, events, documents);
  std::fflush(stdout);
  return 0;
}

VZ_ENTRY(Open)(void*, void*) { return 0; }
VZ_ENTRY(Unload)(void*, void*) { return 0; }

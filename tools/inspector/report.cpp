#include "tools/inspector/report.h"

#include <cstdarg>
#include <string>

#include "ipc/packet_action.h"

namespace inspector {
namespace {

std::string Format(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Hex(uint32_t value) { return Format("0x%08X", value); }

std::string Duration(int64_t nanoseconds) {
  if (nanoseconds < 1000000) {
    return Format("%.1f us", static_cast<double>(nanoseconds) / 1e3);
  }
  return Format("%.1f ms", static_cast<double>(nanoseconds) / 1e6);
}

std::string Verdict(const Inspection& inspection) {
  if (inspection.Rejected()) return "rejected";
  const int warnings = inspection.CountOf(Severity::kWarning);
  if (warnings == 0) return "accepted";
  return Format("accepted, %d warning%s", warnings, warnings == 1 ? "" : "s");
}

bool IsEntryStep(const std::string& name) {
  return name == "Load" || name == "Open" || name == "Close" ||
         name == "Unload" || name == "worker" || name == "reader";
}

std::string StepText(const Step& step) {
  if (!step.returned) return "did not return";
  std::string text = Format("returned %d", step.rc);
  if (step.name != "Open" && step.name != "worker" && step.name != "reader") {
    text += Format(", error %d", step.error);
  }
  return text + ", " + Duration(step.nanoseconds);
}

std::string CallText(const CoreCall& call, uint32_t pluginId) {
  std::string text;
  if (call.kinds == VZ_KINDS_RELEASE) {
    text = "release of a kept block";
  } else if (call.kinds == VZ_KINDS_SEND) {
    text = Format("send to the supervisor, %u bytes", call.length);
  } else if (call.source == 0 && call.kinds == VZ_KINDS_CANCEL) {
    text = "cancel of a stream";
  } else if (call.source == 0) {
    text = Format("direct request, kinds 0x%03X class 0x%08X", call.kinds,
                  call.eventClass);
  } else {
    text = Format("event, kinds 0x%03X class 0x%08X, %u bytes", call.kinds,
                  call.eventClass, call.length);
  }
  if (call.source != pluginId && call.source != 0) {
    text += " from " + Hex(call.source);
  }
  return text;
}

void Row(std::FILE* out, const char* label, const std::string& text) {
  std::fprintf(out, "  %-14s %s\n", label, text.c_str());
}

void PrintEntryPoints(const Inspection& inspection, std::FILE* out) {
  std::string present, missing;
  for (int i = 0; i < kEntryPointCount; ++i) {
    std::string& list = inspection.Has(i) ? present : missing;
    list += (list.empty() ? "" : " ") + std::string(kEntryPoints[i]);
  }
  Row(out, "entry points",
      present + (missing.empty() ? "" : " (no " + missing + ")"));
}

void PrintLoadOut(const _LoadParmsOut& info, std::FILE* out) {
  const uint32_t number = vz::PluginNumberOf(info.pluginId);
  Row(out, "identifier",
      Format("0x%08X, plugin number 0x%03X (packets with target 0x%03Xxxxxx)",
             info.pluginId, number, number));
  auto yes = [](uint8_t flag) { return flag ? "yes" : "no"; };
  Row(out, "flags",
      Format("worker %s, reader %s, events %s", yes(info.wantsWorker),
             yes(info.wantsReader), yes(info.wantsEvents)));
  for (int row = 0; row < 3; ++row) {
    std::string words;
    for (int i = 3 * row; i < 3 * row + 3; ++i) {
      words += Format("%s0x%03X=%08X", i % 3 ? "  " : "", kKindBits[i],
                      info.subscriptionMasks[i]);
    }
    Row(out, row == 0 ? "subscriptions" : "", words);
  }
  Row(out, "close key", Hex(info.subscriptionMasks[5]));
}

std::string EventText(const DescribedEvent& event) {
  return Format("kinds 0x%03X class 0x%08X", event.kinds, event.eventClass);
}

void PrintEvents(const char* label, const std::vector<DescribedEvent>& events,
                 bool unreadable, std::FILE* out) {
  if (events.empty()) Row(out, label, unreadable ? "(cannot be read)" : "none");
  for (std::size_t i = 0; i < events.size(); ++i) {
    Row(out, i == 0 ? label : "", EventText(events[i]));
  }
}

// What the plugin says of itself, when it says anything.
void PrintDescription(const Description& description, std::FILE* out) {
  if (!description.present) return;
  if (!description.name.empty()) Row(out, "name", description.name);
  if (!description.version.empty()) Row(out, "version", description.version);
  if (!description.summary.empty()) {
    Row(out, "description", description.summary);
  }
  PrintEvents("posts", description.posts, description.postsUnreadable, out);
  PrintEvents("takes", description.takes, description.takesUnreadable, out);
}

double Milliseconds(int64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 1e6;
}

// Milliseconds since the child began, the thread, what happened.
void PrintTrace(const Inspection& inspection, std::FILE* out) {
  std::fprintf(out, "  trace\n");
  for (std::size_t i = 0; i < inspection.trace.size(); ++i) {
    if (inspection.traceLeftOut > 0 && i == inspection.traceGap) {
      std::fprintf(out, "    (%zu lines left out)\n", inspection.traceLeftOut);
    }
    const TraceLine& line = inspection.trace[i];
    std::fprintf(out, "    %10.3f ms  %-8s %s\n",
                 Milliseconds(line.nanoseconds), line.thread.c_str(),
                 line.text.c_str());
  }
}

// A JSON string literal.
std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      quoted += Format("\\u%04x", c);
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// Builds one JSON object, member by member.
class JsonObject {
 public:
  JsonObject& Raw(const char* name, const std::string& value) {
    text_ += (text_.size() > 1 ? "," : "") + Quote(name) + ":" + value;
    return *this;
  }
  JsonObject& String(const char* name, const std::string& value) {
    return Raw(name, Quote(value));
  }
  JsonObject& Number(const char* name, long long value) {
    return Raw(name, std::to_string(value));
  }
  JsonObject& Bool(const char* name, bool value) {
    return Raw(name, value ? "true" : "false");
  }
  std::string Text() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

std::string JsonArray(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i ? "," : "") + items[i];
  }
  return text + "]";
}

const char* EndingName(Ending ending) {
  switch (ending) {
    case Ending::kFinished:
      return "finished";
    case Ending::kCrashed:
      return "crashed";
    case Ending::kExited:
      return "exited";
    case Ending::kTimedOut:
      return "timed-out";
  }
  return "";
}

std::string JsonEvents(const std::vector<DescribedEvent>& events) {
  std::vector<std::string> items;
  for (const DescribedEvent& event : events) {
    items.push_back(JsonObject()
                        .String("kinds", Format("0x%03X", event.kinds))
                        .String("class", Hex(event.eventClass))
                        .Text());
  }
  return JsonArray(items);
}

// null for a plugin without a description; a text it leaves out is "".
std::string JsonDescription(const Description& description) {
  if (!description.present) return "null";
  return JsonObject()
      .String("name", description.name)
      .String("version", description.version)
      .String("summary", description.summary)
      .Raw("posts", JsonEvents(description.posts))
      .Raw("takes", JsonEvents(description.takes))
      .Text();
}

void AddLoadOut(const _LoadParmsOut& info, JsonObject& json) {
  std::vector<std::string> words;
  for (uint32_t word : info.subscriptionMasks)
    words.push_back(Quote(Hex(word)));
  json.String("pluginId", Hex(info.pluginId))
      .String("pluginNumber",
              Format("0x%03X", vz::PluginNumberOf(info.pluginId)))
      .Raw("subscriptions", JsonArray(words))
      .String("closeKey", Hex(info.subscriptionMasks[5]))
      .Bool("wantsWorker", info.wantsWorker)
      .Bool("wantsReader", info.wantsReader)
      .Bool("wantsEvents", info.wantsEvents)
      .Number("error", info.error);
}

}  // namespace

void PrintText(const Inspection& inspection, std::FILE* out) {
  std::fprintf(out, "%s: %s\n", inspection.fileName.c_str(),
               Verdict(inspection).c_str());
  Row(out, "path", inspection.path);
  PrintDescription(inspection.description, out);
  if (inspection.opened) PrintEntryPoints(inspection, out);
  if (inspection.loadReported) PrintLoadOut(inspection.info, out);
  for (const Step& step : inspection.steps) {
    if (IsEntryStep(step.name)) Row(out, step.name.c_str(), StepText(step));
  }
  // A run has none of these: its trace shows them in their place.
  for (const LogLine& log : inspection.logs) {
    std::string from = log.source == inspection.info.pluginId
                           ? ""
                           : " from " + Hex(log.source);
    Row(out, "log", Format("level %d", log.level) + from + ": " + log.text);
  }
  for (const CoreCall& call : inspection.calls) {
    Row(out, "core call", CallText(call, inspection.info.pluginId));
  }
  if (inspection.traced) PrintTrace(inspection, out);
  for (const Problem& problem : inspection.problems) {
    std::fprintf(out, "  %s: %s\n",
                 problem.severity == Severity::kError ? "error" : "warning",
                 problem.text.c_str());
  }
  for (std::size_t i = 0; i < inspection.frames.size(); ++i) {
    Row(out, i == 0 ? "backtrace" : "", inspection.frames[i].text);
  }
}

void PrintSummary(const std::vector<Inspection>& inspections, std::FILE* out) {
  int rejected = 0;
  for (const Inspection& inspection : inspections) {
    rejected += inspection.Rejected() ? 1 : 0;
  }
  std::fprintf(out, "%zu plugins: %zu accepted, %d rejected\n",
               inspections.size(), inspections.size() - rejected, rejected);
}

void PrintJson(const Inspection& inspection, std::FILE* out) {
  JsonObject json;
  json.String("file", inspection.fileName)
      .String("path", inspection.path)
      .String("verdict", inspection.Rejected() ? "rejected" : "accepted")
      .Bool("opened", inspection.opened);
  if (!inspection.openError.empty()) {
    json.String("openError", inspection.openError);
  }
  std::vector<std::string> entries;
  for (int i = 0; i < kEntryPointCount; ++i) {
    if (inspection.Has(i)) entries.push_back(Quote(kEntryPoints[i]));
  }
  json.Raw("entryPoints", JsonArray(entries));
  json.Raw("description", JsonDescription(inspection.description));
  if (inspection.loadReported) AddLoadOut(inspection.info, json);
  std::vector<std::string> steps;
  for (const Step& step : inspection.steps) {
    JsonObject item;
    item.String("name", step.name).Bool("returned", step.returned);
    if (step.returned) {
      item.Number("returnValue", step.rc)
          .Number("error", step.error)
          .Raw("ms",
               Format("%.3f", static_cast<double>(step.nanoseconds) / 1e6));
    }
    steps.push_back(item.Text());
  }
  json.Raw("steps", JsonArray(steps));
  std::vector<std::string> logs;
  for (const LogLine& log : inspection.logs) {
    logs.push_back(JsonObject()
                       .Number("level", log.level)
                       .String("source", Hex(log.source))
                       .String("text", log.text)
                       .Text());
  }
  json.Raw("log", JsonArray(logs));
  std::vector<std::string> calls;
  for (const CoreCall& call : inspection.calls) {
    calls.push_back(JsonObject()
                        .String("kinds", Format("0x%03X", call.kinds))
                        .String("class", Hex(call.eventClass))
                        .String("source", Hex(call.source))
                        .Number("length", call.length)
                        .Text());
  }
  json.Raw("coreCalls", JsonArray(calls));
  if (inspection.traced) {
    std::vector<std::string> trace;
    for (const TraceLine& line : inspection.trace) {
      trace.push_back(
          JsonObject()
              .Raw("ms", Format("%.3f", Milliseconds(line.nanoseconds)))
              .String("thread", line.thread)
              .String("text", line.text)
              .Text());
    }
    json.Raw("trace", JsonArray(trace));
    if (inspection.traceLeftOut > 0) {
      json.Number("traceLeftOut",
                  static_cast<long long>(inspection.traceLeftOut));
    }
  }
  if (!inspection.frames.empty()) {
    std::vector<std::string> frames;
    for (const Frame& frame : inspection.frames) {
      frames.push_back(Quote(frame.text));
    }
    json.Raw("backtrace", JsonArray(frames));
  }
  json.String("ending", EndingName(inspection.ending));
  if (inspection.ending != Ending::kFinished) {
    json.Number("status", inspection.status);
  }
  std::vector<std::string> problems;
  for (const Problem& problem : inspection.problems) {
    problems.push_back(
        JsonObject()
            .String("severity",
                    problem.severity == Severity::kError ? "error" : "warning")
            .String("text", problem.text)
            .Text());
  }
  json.Raw("problems", JsonArray(problems));
  std::fprintf(out, "%s\n", json.Text().c_str());
}

}  // namespace inspector

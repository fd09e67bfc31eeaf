/*
 * Turns the text of a statistics document into a Statistics value, or into a short reason for
 * refusing it. ParseStatistics bounds the text by size and tag shape before TinyXML builds a tree;
 * ReadStatistics and ReadChild then walk that tree. The helpers below it stop the work by throwing
 * through Refuse, and ParseStatistics turns that into false and the reason. Figures gather in a
 * local value that reaches the caller only once the whole document has been read.
 */
#include "statistics.h"

#include <tinyxml.h>
#include <vuzozor/xml_shape.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vzprom {

namespace {

// Not derived from std::exception. ParseStatistics catches this type alone, so a std::bad_alloc,
// for one, passes through to its caller.
struct Refusal {
  std::string reason;
};

[[noreturn]] void Refuse(std::string reason) {
  throw Refusal{std::move(reason)};
}

// Reads the attributes of one element; a missing one leaves the figure as
// it is.
class Reader {
 public:
  explicit Reader(const TiXmlElement& element) : element_(element) {}

  void Unsigned(const char* name, uint64_t* out) const {
    const char* value = element_.Attribute(name);
    if (value == nullptr) return;
    const std::string_view text(value);
    // strtoull would skip leading spaces and wrap "-1" to 18446744073709551615, so only digits get
    // as far as it. 20 is the digit count of that largest value; longer text is refused even if it
    // is only padded with zeros.
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      Fail(name, value, "is not an unsigned number");
    }
    // strtoull sets errno on overflow but does not clear it on success. The 20 digits of
    // 99999999999999999999 pass the test above and are caught here.
    errno = 0;
    const unsigned long long n = std::strtoull(value, nullptr, 10);
    if (errno == ERANGE) Fail(name, value, "is beyond 64 bits");
    *out = n;
  }

  void Signed32(const char* name, int32_t* out) const {
    const char* value = element_.Attribute(name);
    if (value == nullptr) return;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(value, &end, 10);
    // An empty value leaves `end` on the closing NUL and would pass as 0, hence the test of the
    // first character. 2147483648 fits a long long and fails only the range test.
    if (*value == '\0' || *end != '\0' || errno == ERANGE || n < INT32_MIN ||
        n > INT32_MAX) {
      Fail(name, value, "is not a signed 32-bit number");
    }
    *out = static_cast<int32_t>(n);
  }

  void Text(const char* name, std::string* out) const {
    const char* value = element_.Attribute(name);
    if (value != nullptr) *out = value;
  }

 private:
  [[noreturn]] void Fail(const char* name, const char* value,
                         const char* why) const {
    // A value can be nearly as long as the document, so the reason quotes at most its first 32
    // bytes.
    std::string shown(value);
    if (shown.size() > 32) shown = shown.substr(0, 32) + "...";
    Refuse(std::string(element_.Value()) + " " + name + ": \"" + shown + "\" " +
           why);
  }

  // Borrowed: a Reader must not outlive the element's document.
  const TiXmlElement& element_;
};

void ReadPlugin(const TiXmlElement& element, PluginFigures* p) {
  const Reader r(element);
  r.Signed32("ID", &p->id);
  r.Text("Name", &p->name);
  r.Text("File", &p->file);
  r.Unsigned("Posted", &p->posted);
  r.Unsigned("RefusedBound", &p->refusedBound);
  r.Unsigned("RefusedThrottling", &p->refusedThrottling);
  r.Unsigned("Deliveries", &p->deliveries);
  r.Unsigned("BlocksKept", &p->blocksKept);
  r.Unsigned("Writes", &p->writes);
  r.Unsigned("WriteTimeUs", &p->writeTimeUs);
  r.Unsigned("WriteLongestUs", &p->writeLongestUs);
  r.Unsigned("Stalls", &p->stalls);
  r.Unsigned("PacketsForwarded", &p->packetsForwarded);
  r.Unsigned("Sends", &p->sends);
  // Asked of the element, since an id of 0 may be either the default or a given ID="0".
  if (element.Attribute("ID") == nullptr) Refuse("Plugin without an ID");
  if (p->name.empty())
    Refuse("Plugin " + std::to_string(p->id) + " without a Name");
}

// Elements may come in any order. A repeated Queue, Console or Supervisor overwrites only the
// figures it carries, while each Memory sets `throttling` anew, to false if the attribute is
// missing.
void ReadChild(const TiXmlElement& child, Statistics* s) {
  const std::string_view name(child.Value());
  const Reader r(child);
  if (name == "Queue") {
    r.Unsigned("Events", &s->queueEvents);
    r.Unsigned("EventsHighest", &s->queueEventsHighest);
    r.Unsigned("Bytes", &s->queueBytes);
    r.Unsigned("Dropped", &s->eventsDropped);
  } else if (name == "Console") {
    r.Unsigned("LinesDropped", &s->consoleLinesDropped);
  } else if (name == "Memory") {
    r.Unsigned("HeapBytes", &s->heapBytes);
    r.Unsigned("LimitBytes", &s->heapLimitBytes);
    uint64_t throttling = 0;
    r.Unsigned("Throttling", &throttling);
    if (throttling > 1) Refuse("Memory Throttling: not 0 or 1");
    s->throttling = throttling == 1;
  } else if (name == "Supervisor") {
    r.Unsigned("PacketsReceived", &s->packetsReceived);
    r.Unsigned("PacketsSent", &s->packetsSent);
    r.Unsigned("BytesReceived", &s->bytesReceived);
    r.Unsigned("BytesSent", &s->bytesSent);
    r.Unsigned("SendsRefused", &s->sendsRefused);
  } else if (name == "Save") {
    SaveFailure save;
    r.Text("File", &save.file);
    r.Unsigned("Time", &save.time);
    r.Text("Reason", &save.reason);
    if (save.file.empty()) Refuse("Save without a File");
    // Failures past the limit are checked but dropped, whereas one plugin too many refuses the
    // document.
    if (s->saveFailures.size() < kMaxPlugins) s->saveFailures.push_back(save);
  } else if (name == "Plugin") {
    if (s->plugins.size() >= kMaxPlugins) {
      Refuse("more than " + std::to_string(kMaxPlugins) + " plugins");
    }
    PluginFigures plugin;
    ReadPlugin(child, &plugin);
    s->plugins.push_back(std::move(plugin));
  }
}

void ReadStatistics(const TiXmlElement& element, Statistics* s) {
  const Reader r(element);
  r.Unsigned("Time", &s->time);
  r.Text("Version", &s->version);
  r.Unsigned("UptimeMs", &s->uptimeMs);
  r.Unsigned("IntervalMs", &s->intervalMs);
  // A missing IntervalMs keeps the default of 10000, which passes.
  if (s->intervalMs < kMinIntervalMs || s->intervalMs > kMaxIntervalMs) {
    Refuse("Statistics IntervalMs: " + std::to_string(s->intervalMs) +
           " is not from " + std::to_string(kMinIntervalMs) + " to " +
           std::to_string(kMaxIntervalMs));
  }
  for (const TiXmlElement* child = element.FirstChildElement();
       child != nullptr; child = child->NextSiblingElement()) {
    ReadChild(*child, s);
  }
}

}  // namespace

bool CheckXmlShape(std::string_view text, std::string* reason) {
  *reason = vuzozor::XmlShapeRefusal(text, kMaxXmlDepth, kMaxXmlAttributes);
  return reason->empty();
}

bool ParseStatistics(std::string_view text, Statistics* out,
                     std::string* reason) {
  try {
    if (text.size() > kMaxDocumentBytes) {
      Refuse(std::to_string(text.size()) + " bytes, more than " +
             std::to_string(kMaxDocumentBytes));
    }
    // TinyXML reads up to the first NUL, so the shape check is given just that part too. Without a
    // NUL, find gives npos and the text stays whole.
    text = text.substr(0, text.find('\0'));
    std::string shape;
    if (!CheckXmlShape(text, &shape)) Refuse(std::move(shape));
    TiXmlDocument document;
    document.Parse(vuzozor::XmlPaddedText(text).c_str());
    if (document.Error()) {
      Refuse(std::string("not XML: ") + document.ErrorDesc());
    }
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr || std::string_view(root->Value()) != "kDVR") {
      Refuse("no kDVR root element");
    }
    // Only the first Statistics element is read.
    const TiXmlElement* element = root->FirstChildElement("Statistics");
    if (element == nullptr) Refuse("no Statistics element");
    Statistics statistics;
    ReadStatistics(*element, &statistics);
    *out = std::move(statistics);
    return true;
  } catch (const Refusal& refusal) {
    *reason = refusal.reason;
    return false;
  }
}

}  // namespace vzprom

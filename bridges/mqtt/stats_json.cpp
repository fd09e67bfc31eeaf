/*
 * Turns a statistics XML document into one JSON object, appended piece by piece to a string the
 * caller owns. The text is parsed and its root and Statistics element are checked before anything
 * is written; after that, missing or malformed figures are skipped and the call still succeeds.
 * Braces come from the lifetime of small scoped objects that write to the same string, so the
 * order in which scopes end shapes the output.
 */
#include "stats_json.h"

#include <tinyxml.h>

#include <cstdlib>
#include <cstring>

#include "envelope.h"
#include "utf8.h"
#include "xml_text.h"

namespace vzmqtt {

namespace {

// An unsigned decimal, as the document writes its counters.
bool IsCount(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 20) return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  // JSON allows no leading zeros and the digits are copied as they stand, so "0" passes and "07"
  // does not.
  return text[0] != '0' || text[1] == '\0';
}

// Writes its opening brace when built and its closing one when destroyed. A nested object must end
// before its parent writes again, or the parent's members would land inside it.
class Object {
 public:
  explicit Object(std::string* out) : out_(out) { *out_ += '{'; }
  ~Object() { *out_ += '}'; }

  // "name":value when `element` has a well-formed count `attribute`.
  void Count(const char* name, const TiXmlElement* element,
             const char* attribute) {
    const char* value =
        element != nullptr ? element->Attribute(attribute) : nullptr;
    if (!IsCount(value)) return;
    Name(name);
    *out_ += value;
  }
  void Text(const char* name, const TiXmlElement* element,
            const char* attribute) {
    const char* value =
        element != nullptr ? element->Attribute(attribute) : nullptr;
    // Checked before the name is written, so that no name is left without a value.
    if (value == nullptr || !IsUtf8(value)) return;
    Name(name);
    AppendJsonString(*out_, value);
  }
  void Name(const char* name) {
    if (!first_) *out_ += ',';
    first_ = false;
    *out_ += '"';
    *out_ += name;
    *out_ += "\":";
  }

 private:
  std::string* out_;
  bool first_ = true;
};

}  // namespace

bool StatisticsJson(std::string_view xml, std::string* json) {
  TiXmlDocument document;
  XmlError error;
  if (!ParseXmlText(xml, &document, &error)) return false;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || std::strcmp(root->Value(), "kDVR") != 0) return false;
  const TiXmlElement* stats = root->FirstChildElement("Statistics");
  if (stats == nullptr) return false;
  // Nothing below returns false; a false return above leaves the caller's string as it was.
  json->clear();
  Object top(json);
  top.Count("time", stats, "Time");
  top.Text("version", stats, "Version");
  top.Count("uptime_ms", stats, "UptimeMs");
  top.Count("interval_ms", stats, "IntervalMs");
  if (const TiXmlElement* q = stats->FirstChildElement("Queue")) {
    top.Name("queue");
    Object queue(json);
    queue.Count("events", q, "Events");
    queue.Count("events_highest", q, "EventsHighest");
    queue.Count("bytes", q, "Bytes");
    queue.Count("dropped", q, "Dropped");
  }
  // Count takes a null element, so a document without Console just lacks this figure.
  top.Count("console_lines_dropped", stats->FirstChildElement("Console"),
            "LinesDropped");
  if (const TiXmlElement* m = stats->FirstChildElement("Memory")) {
    top.Name("memory");
    Object memory(json);
    memory.Count("heap_bytes", m, "HeapBytes");
    memory.Count("limit_bytes", m, "LimitBytes");
    memory.Count("throttling", m, "Throttling");
  }
  if (const TiXmlElement* s = stats->FirstChildElement("Supervisor")) {
    top.Name("supervisor");
    Object supervisor(json);
    supervisor.Count("packets_received", s, "PacketsReceived");
    supervisor.Count("packets_sent", s, "PacketsSent");
    supervisor.Count("bytes_received", s, "BytesReceived");
    supervisor.Count("bytes_sent", s, "BytesSent");
    supervisor.Count("sends_refused", s, "SendsRefused");
  }
  top.Name("plugins");
  *json += '[';
  bool first = true;
  for (const TiXmlElement* p = stats->FirstChildElement("Plugin"); p != nullptr;
       p = p->NextSiblingElement("Plugin")) {
    if (!first) *json += ',';
    first = false;
    Object plugin(json);
    plugin.Text("name", p, "Name");
    plugin.Text("file", p, "File");
    plugin.Count("posted", p, "Posted");
    plugin.Count("deliveries", p, "Deliveries");
    plugin.Count("writes", p, "Writes");
    plugin.Count("write_time_us", p, "WriteTimeUs");
    plugin.Count("stalls", p, "Stalls");
  }
  *json += ']';
  // The last brace is written as top is destroyed on return, which works because json points to
  // the caller's string.
  return true;
}

}  // namespace vzmqtt

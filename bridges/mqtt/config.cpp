/*
 * Turns the text of the settings file into a BridgeConfig, or into one line that says what is
 * wrong with it. LoadBridgeConfig fetches the text, ParseBridgeConfig parses it, and ReadRoot
 * hands the child elements to their own readers. The readers write into a BridgeConfig that
 * already holds the defaults and pass the present value as the fallback for many attributes, so an
 * absent one changes nothing. A check that fails throws a Failure from deep inside a reader, and
 * ParseBridgeConfig turns it into the result's error. The config may be half filled by then, so
 * look at `ok` before using it.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "topic_level.h"
#include "utf8.h"
#include "xml_text.h"

namespace vzmqtt {

namespace {

// 65536 bytes: ReadSmallFile still takes a file of exactly this size and refuses one byte more.
constexpr std::size_t kConfigLimit = 64u << 10;
constexpr std::size_t kPasswordLimit = 4096;
// Carries the finished error line up to ParseBridgeConfig. It does not derive from std::exception,
// so a handler for that type would not catch it.
struct Failure {
  std::string text;
};

// Never returns, so the callers use a value right after its check without an else branch.
[[noreturn]] void Fail(const std::string& field, const std::string& why) {
  throw Failure{std::string(kConfigFile) + ": " + field + ": " + why};
}

// One XML element together with the attribute names it may have. It keeps a bare pointer into the
// TiXmlDocument, so it must not outlive the document; the strings it returns are copies and may.
class Element {
 public:
  Element(const TiXmlElement* element, std::set<std::string> known)
      : element_(element), known_(std::move(known)) {
    for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr;
         a = a->Next()) {
      // A misspelled name is an error, not a setting that quietly keeps its default: <Broker
      // Pot="1"/> gives "Broker Pot: unknown attribute".
      if (known_.count(a->Name()) == 0) {
        Fail(Name() + " " + a->Name(), "unknown attribute");
      }
    }
  }

  std::string Name() const { return element_->Value(); }
  bool Has(const char* name) const {
    return element_->Attribute(name) != nullptr;
  }

  // The fallback comes back unchecked, even when it is empty and `allowEmpty` is false. Callers
  // rely on this to tell two cases apart: User="" fails here, while an absent User gives "" and
  // ReadLogin then reports it as missing.
  std::string Text(const char* name, std::string fallback,
                   bool allowEmpty = true) const {
    const char* value = element_->Attribute(name);
    if (value == nullptr) return fallback;
    std::string text(value);
    if (!allowEmpty && text.empty()) Fail(Field(name), "must not be empty");
    if (!IsUtf8(text)) Fail(Field(name), "not UTF-8 text");
    // Without the cast, the bytes of a multi-byte UTF-8 character would be negative where char is
    // signed and would count as control characters. Tabs and line breaks are refused as well.
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20) {
        Fail(Field(name), "holds a control character");
      }
    }
    return text;
  }

  // A whole number from `low` to `high`, decimal or 0x-hexadecimal.
  uint64_t Number(const char* name, uint64_t fallback, uint64_t low,
                  uint64_t high) const {
    const char* value = element_->Attribute(name);
    if (value == nullptr) return fallback;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long long number = std::strtoull(value, &end, 0);
    // An empty value would otherwise pass as 0 wherever `low` is 0, and strtoull takes "-1" and
    // wraps it to a huge number. The test of *end refuses trailing text such as "12abc".
    if (*value == '\0' || *value == '-' || *value == '+' || *end != '\0' ||
        errno != 0 || number < low || number > high) {
      Fail(Field(name), std::string("\"") + value + "\" is not a number from " +
                            std::to_string(low) + " to " +
                            std::to_string(high));
    }
    return number;
  }

  std::string Field(const char* name) const { return Name() + " " + name; }

 private:
  const TiXmlElement* element_;
  std::set<std::string> known_;
};

// Returns the value so that a call can wrap Text. Slashes pass, because a prefix such as "site/a"
// may span levels; callers that need stricter slash rules add them.
std::string CheckTopicPart(const Element& element, const char* name,
                           const std::string& value) {
  if (!IsTopicText(value)) {
    Fail(element.Field(name), "holds a character a topic may not hold");
  }
  if (value.find_first_of("+#") != std::string::npos) {
    Fail(element.Field(name), "must not hold the wildcards + or #");
  }
  if (!value.empty() && value[0] == '$') {
    Fail(element.Field(name), "must not start with $ (the broker's topics)");
  }
  return value;
}

// An empty path stands for an absent attribute and passes through, so the caller decides whether
// the file is required. stat follows symbolic links, so a link to a regular file is accepted.
std::string CheckReadable(const Element& element, const char* name,
                          const std::string& path) {
  if (path.empty()) return path;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    Fail(element.Field(name), path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode))
    Fail(element.Field(name), path + ": not a regular file");
  if (access(path.c_str(), R_OK) != 0) {
    Fail(element.Field(name), path + ": " + std::strerror(errno));
  }
  return path;
}

// The mask 0x4FF is 0x0FF plus 0x400. 0x00C has no bit outside it and passes; 0x200 & ~0x4FF
// leaves 0x200 and is refused, as is zero.
uint32_t CheckKinds(const Element& element, uint32_t kinds) {
  if (kinds == 0 || (kinds & ~0x4FFu) != 0) {
    Fail(element.Field("Kinds"),
         "must hold only the event kind bits 0x001..0x080 and 0x400");
  }
  return kinds;
}

void ReadBroker(const Element& e, BridgeConfig& c) {
  c.brokerHost = e.Text("Host", c.brokerHost, false);
  c.port = static_cast<int>(e.Number("Port", c.port, 1, 65535));
  c.clientId = e.Text("ClientId", c.clientId, false);
  // size() counts bytes, so a character outside ASCII takes two or more of the 256.
  if (c.clientId.size() > 256)
    Fail(e.Field("ClientId"), "longer than 256 bytes");
  c.keepAliveSeconds =
      static_cast<int>(e.Number("KeepAlive", c.keepAliveSeconds, 5, 3600));
  const std::string protocol = e.Text("Protocol", "3.1.1", false);
  if (protocol != "3.1.1" && protocol != "5") {
    Fail(e.Field("Protocol"), "\"" + protocol + "\" is neither 3.1.1 nor 5");
  }
  c.mqtt5 = protocol == "5";
  c.cleanSession = e.Number("CleanSession", 1, 0, 1) == 1;
  c.reconnectMinMs = static_cast<int>(
      e.Number("ReconnectMinMs", c.reconnectMinMs, 10, 600000));
  c.reconnectMaxMs = static_cast<int>(
      e.Number("ReconnectMaxMs", c.reconnectMaxMs, 10, 600000));
  // Compared after both are read, so a default can be the one that clashes: ReconnectMinMs="40000"
  // alone fails against the default maximum of 30000.
  if (c.reconnectMaxMs < c.reconnectMinMs) {
    Fail(e.Field("ReconnectMaxMs"), "smaller than ReconnectMinMs");
  }
}

// Runs only when a Tls element is present. tls() tests just caFile, so an element without CaFile
// must fail here, or the config would say that TLS is off.
void ReadTls(const Element& e, BridgeConfig& c) {
  c.caFile = CheckReadable(e, "CaFile", e.Text("CaFile", "", false));
  if (c.caFile.empty())
    Fail(e.Field("CaFile"), "missing: TLS needs the CA file");
  c.certFile = CheckReadable(e, "CertFile", e.Text("CertFile", ""));
  c.keyFile = CheckReadable(e, "KeyFile", e.Text("KeyFile", ""));
  // True when exactly one of the two is set; the error names the empty one. CertFile="" counts as
  // absent.
  if (c.certFile.empty() != c.keyFile.empty()) {
    Fail(e.Field(c.certFile.empty() ? "CertFile" : "KeyFile"),
         "CertFile and KeyFile go together");
  }
}

// Without a PasswordFile this returns early and hasPassword stays false. An empty file gives an
// empty password with hasPassword true, so the two cases stay distinct.
void ReadLogin(const Element& e, BridgeConfig& c) {
  c.user = e.Text("User", "", false);
  if (c.user.empty()) Fail(e.Field("User"), "missing");
  const std::string file = e.Text("PasswordFile", "");
  if (file.empty()) return;
  // Looked at before it is opened: opening a device can do something.
  struct stat named {};
  if (stat(file.c_str(), &named) != 0) {
    Fail(e.Field("PasswordFile"), file + ": " + std::strerror(errno));
  }
  if (!S_ISREG(named.st_mode)) {
    Fail(e.Field("PasswordFile"), file + ": not a regular file");
  }
  // Looks at the bits for other users, not at the group's: 0640 passes and 0644 fails.
  if ((named.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    Fail(e.Field("PasswordFile"),
         file + ": readable or writable by every user; chmod o-rw it");
  }
  std::string text, error;
  if (!ReadSmallFile(file, kPasswordLimit, &text, &error)) {
    Fail(e.Field("PasswordFile"), file + ": " + error);
  }
  // Keeps the first line, or the whole text when there is no newline, since substr takes npos as
  // "to the end". "s3cret\r\nignored" becomes "s3cret".
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.find('\0') != std::string::npos) {
    Fail(e.Field("PasswordFile"), file + ": holds a NUL byte");
  }
  c.password = std::move(text);
  c.hasPassword = true;
}

void ReadTopics(const Element& e, BridgeConfig& c) {
  c.prefix = CheckTopicPart(e, "Prefix", e.Text("Prefix", c.prefix, false));
  // front() and back() need a non-empty string. Text refuses an empty attribute, and the default
  // prefix is not empty.
  if (c.prefix.front() == '/' || c.prefix.back() == '/') {
    Fail(e.Field("Prefix"), "must not start or end with /");
  }
  // The fallback is the machine's host name, which ParseBridgeConfig has already made into a topic
  // level.
  c.topicHost = e.Text("Host", c.topicHost, false);
  if (!IsTopicText(c.topicHost)) {
    Fail(e.Field("Host"), "holds a character a topic may not hold");
  }
  if (c.topicHost.find_first_of("/+#") != std::string::npos) {
    Fail(e.Field("Host"), "must be one topic level, without /, + or #");
  }
}

void ReadPublish(const TiXmlElement* xml, BridgeConfig& c) {
  Element e(xml, {"QoS", "LogLevel", "QueueLimit", "QueueBytes", "MaxPayload",
                  "ReportInterval", "FlushTimeout", "Stats", "Discovery",
                  "DiscoveryPrefix"});
  c.qos = static_cast<int>(e.Number("QoS", c.qos, 0, 1));
  // Read as text first because "none" is not a number; for another value Number reads the same
  // attribute again. With "none", minLogLevel keeps its default.
  const std::string level = e.Text("LogLevel", "50", false);
  if (level == "none") {
    c.publishLogs = false;
  } else {
    c.minLogLevel = static_cast<int32_t>(e.Number("LogLevel", 50, 0, 1000));
  }
  c.queueLimit = e.Number("QueueLimit", c.queueLimit, 1, 1000000);
  c.queueBytes = e.Number("QueueBytes", c.queueBytes, 1024, 1u << 30);
  c.maxPayload = e.Number("MaxPayload", c.maxPayload, 1, 64u << 20);
  // The file gives seconds and the config keeps milliseconds: "5" becomes 5000, and the default
  // 10000 goes in as 10 and comes back as 10000. FlushTimeout below is in milliseconds in both
  // places.
  c.reportIntervalMs = static_cast<int>(
      e.Number("ReportInterval", c.reportIntervalMs / 1000, 1, 3600) * 1000);
  c.flushTimeoutMs =
      static_cast<int>(e.Number("FlushTimeout", c.flushTimeoutMs, 0, 30000));
  c.publishStats = e.Number("Stats", c.publishStats ? 1 : 0, 0, 1) == 1;
  c.discovery = e.Number("Discovery", 0, 0, 1) == 1;
  c.discoveryPrefix =
      CheckTopicPart(e, "DiscoveryPrefix",
                     e.Text("DiscoveryPrefix", c.discoveryPrefix, false));
  bool any = false;
  for (const TiXmlElement* child = xml->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (std::string(child->Value()) != "Event") {
      Fail(std::string("Publish ") + child->Value(), "unknown element");
    }
    Element event(child, {"Kinds", "Class", "Retain", "Topic"});
    // The first Event drops the default selector, so listed events replace it and do not add to
    // it. A Publish element without an Event keeps the default.
    if (!any) c.events.clear();
    any = true;
    EventSelector selector;
    if (!event.Has("Kinds")) Fail(event.Field("Kinds"), "missing");
    selector.kinds = CheckKinds(
        event, static_cast<uint32_t>(event.Number("Kinds", 0, 0, 0xFFFFFFFFu)));
    // Class="0" is not the same as no Class: it asks for exactly class 0, while an absent one
    // accepts any class.
    selector.anyClass = !event.Has("Class");
    selector.eventClass =
        static_cast<uint32_t>(event.Number("Class", 0, 0, 0xFFFFFFFFu));
    selector.retain = event.Number("Retain", 0, 0, 1) == 1;
    if (event.Has("Topic")) {
      selector.topic =
          CheckTopicPart(event, "Topic", event.Text("Topic", "", false));
      if (selector.topic.front() == '/' || selector.topic.back() == '/' ||
          selector.topic.find("//") != std::string::npos) {
        Fail(event.Field("Topic"), "must not start or end with / or hold //");
      }
      // Event topics share <prefix>/<host>/ with the bridge's own, so the first level alone can
      // collide: "stats/x" is refused and "a/stats" passes.
      const std::string first =
          selector.topic.substr(0, selector.topic.find('/'));
      if (first == "stats" || first == "status" || first == "command") {
        Fail(event.Field("Topic"),
             "\"" + first + "\" is a level of the bridge's own topics");
      }
    }
    c.events.push_back(selector);
  }
}

// c.commandTopic must already hold its default, built by ReadRoot, because it is the fallback
// here. The routes leave with an empty `topic`, which ReadRoot fills in.
void ReadCommands(const TiXmlElement* xml, BridgeConfig& c) {
  Element e(xml, {"Topic", "QoS", "MaxPayload", "Rate"});
  c.commandTopic =
      CheckTopicPart(e, "Topic", e.Text("Topic", c.commandTopic, false));
  c.commandQos = static_cast<int>(e.Number("QoS", c.commandQos, 0, 1));
  c.commandMaxPayload =
      e.Number("MaxPayload", c.commandMaxPayload, 1, 256u << 10);
  c.commandRate = static_cast<int>(e.Number("Rate", c.commandRate, 1, 10000));
  for (const TiXmlElement* child = xml->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (std::string(child->Value()) != "Command") {
      Fail(std::string("Commands ") + child->Value(), "unknown element");
    }
    Element command(child, {"Target", "Post", "Kinds", "Class", "Format"});
    CommandRoute route;
    route.target = command.Text("Target", "", false);
    if (!IsTopicText(route.target)) {
      Fail(command.Field("Target"), "holds a character a topic may not hold");
    }
    if (route.target.empty()) Fail(command.Field("Target"), "missing");
    if (route.target.find_first_of("/+#") != std::string::npos) {
      Fail(command.Field("Target"),
           "must be one topic level, without /, + or #");
    }
    const std::string post = command.Text("Post", "event", false);
    if (post != "event" && post != "direct") {
      Fail(command.Field("Post"),
           "\"" + post + "\" is neither event nor direct");
    }
    route.direct = post == "direct";
    const std::string format = command.Text("Format", "raw", false);
    if (format != "raw" && format != "json") {
      Fail(command.Field("Format"),
           "\"" + format + "\" is neither raw nor json");
    }
    route.json = format == "json";
    if (!command.Has("Kinds")) Fail(command.Field("Kinds"), "missing");
    route.kinds = CheckKinds(command, static_cast<uint32_t>(command.Number(
                                          "Kinds", 0, 0, 0xFFFFFFFFu)));
    route.eventClass =
        static_cast<uint32_t>(command.Number("Class", 0, 0, 0xFFFFFFFFu));
    // Both bits must be set to be refused: kind 0x040 with class 0x01000002 fails, but either one
    // without the other passes.
    if ((route.kinds & 0x040u) != 0 && (route.eventClass & 0x2u) != 0) {
      Fail(command.Field("Class"),
           "a command cannot be a log line (kind 0x040 with class bit 0x2)");
    }
    // A target is the last level of its route's topic, so a repeated one would give two routes the
    // same topic. The comparison is exact, and "ptz" and "PTZ" are different targets.
    for (const CommandRoute& other : c.commands) {
      if (other.target == route.target) {
        Fail(command.Field("Target"), "\"" + route.target + "\" given twice");
      }
    }
    c.commands.push_back(route);
  }
}

// The children may come in any order, but each at most once. Commands is kept back until the loop
// ends.
void ReadRoot(const TiXmlElement* root, BridgeConfig& c) {
  if (std::string(root->Value()) != "MqttBridge") {
    Fail(root->Value(), "the root element must be MqttBridge");
  }
  // Built just for the check in its constructor: with no known names, any attribute on the root
  // fails.
  Element(root, {});
  const TiXmlElement* commands = nullptr;
  std::set<std::string> seen;
  for (const TiXmlElement* child = root->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    const std::string name = child->Value();
    if (!seen.insert(name).second) Fail(name, "given twice");
    if (name == "Broker") {
      ReadBroker(Element(child, {"Host", "Port", "ClientId", "KeepAlive",
                                 "ReconnectMinMs", "ReconnectMaxMs", "Protocol",
                                 "CleanSession"}),
                 c);
    } else if (name == "Tls") {
      ReadTls(Element(child, {"CaFile", "CertFile", "KeyFile"}), c);
    } else if (name == "Login") {
      ReadLogin(Element(child, {"User", "PasswordFile"}), c);
    } else if (name == "Topics") {
      ReadTopics(Element(child, {"Prefix", "Host"}), c);
    } else if (name == "Publish") {
      ReadPublish(child, c);
    } else if (name == "Commands") {
      commands = child;  // its default topic needs Topics first
    } else {
      Fail(name, "unknown element");
    }
  }
  // Topics may stand anywhere in the file, so prefix and host are final only after the loop.
  // "site/a" and "rec-9" give "site/a/rec-9/command".
  c.commandTopic = c.prefix + "/" + c.topicHost + "/command";
  if (commands != nullptr) ReadCommands(commands, c);
  // Comes after ReadCommands because its Topic attribute may replace the base that the targets are
  // appended to.
  for (CommandRoute& route : c.commands) {
    route.topic = c.commandTopic + "/" + route.target;
  }
}

}  // namespace

// On failure `text` may hold part of the file, so use it only when this returns true.
bool ReadSmallFile(const std::string& path, std::size_t limit,
                   std::string* text, std::string* error) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer is about the very file that is read
  // below.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *error = "not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(info.st_size) > limit) {
    close(fd);
    *error = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  text->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The error text is made before close, which may change errno.
    if (got < 0) {
      *error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(buffer, static_cast<std::size_t>(got));
    // Checked again while reading, because the file can grow after fstat, and some special files
    // report a size of 0.
    if (text->size() > limit) {
      close(fd);
      *error = "larger than " + std::to_string(limit) + " bytes";
      return false;
    }
  }
  close(fd);
  return true;
}

ConfigResult ParseBridgeConfig(const std::string& text,
                               const std::string& hostName) {
  ConfigResult result;
  // Set before parsing, since both ReadTopics and the default command topic use it.
  result.config.topicHost = TopicLevel(hostName);
  try {
    // TinyXML parses a C string, which ends at the first NUL, so what follows one would be dropped
    // without an error.
    if (text.find('\0') != std::string::npos) Fail("file", "holds a NUL byte");
    TiXmlDocument document;
    XmlError error;
    if (!ParseXmlText(text, &document, &error)) Fail(error.where, error.why);
    if (document.RootElement() == nullptr) Fail("file", "no element");
    ReadRoot(document.RootElement(), result.config);
    // Reached only when nothing has thrown, so a Failure leaves `ok` false.
    result.ok = true;
  } catch (const Failure& failure) {
    result.error = failure.text;
  }
  return result;
}

ConfigResult LoadBridgeConfig(const std::string& path,
                              const std::string& hostName) {
  struct stat info {};
  // lstat sees a dangling symbolic link as present, so that gives an error from ReadSmallFile and
  // not quiet defaults. Errors other than ENOENT also go on to the read, which reports them.
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    // Parsing an empty root builds the host and command topic by the same path as a real file, and
    // sets `ok` as well as `missing`.
    ConfigResult result = ParseBridgeConfig("<MqttBridge/>", hostName);
    result.missing = true;
    return result;
  }
  std::string text, error;
  if (!ReadSmallFile(path, kConfigLimit, &text, &error)) {
    ConfigResult result;
    result.error = std::string(kConfigFile) + ": file: " + error;
    return result;
  }
  return ParseBridgeConfig(text, hostName);
}

}  // namespace vzmqtt

/*
 * Turns the settings file into a ConfigResult: either checked values or one line of error text.
 * LoadExporterConfig reads the file with a size limit, turns away overlong text and NUL bytes,
 * then passes the rest to Read. Read checks the XML's shape before TinyXML parses it, then walks
 * the root's children and fills an ExporterConfig that starts from the defaults. The helpers below
 * Read report a bad field by throwing, and LoadExporterConfig turns that into the error string.
 * Unknown names are errors, so a misspelt setting cannot quietly leave a default in force.
 */
#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>
#include <vuzozor/xml_shape.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "statistics.h"

namespace vzprom {

namespace {

// A settings file of a few lines; anything longer is not one.
constexpr std::size_t kConfigLimit = 64u << 10;

// Carries the finished error line up through Read; LoadExporterConfig catches it, so it does not
// leave this file.
struct Failure {
  std::string text;
};

[[noreturn]] void Fail(const std::string& field, const std::string& why) {
  throw Failure{std::string(kConfigFile) + ": " + field + ": " + why};
}

// An empty set allows no attribute at all, which is how Read treats the root element.
void CheckAttributes(const TiXmlElement& element,
                     const std::set<std::string>& known) {
  for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr;
       a = a->Next()) {
    if (known.count(a->Name()) == 0) {
      Fail(std::string(element.Value()) + " " + a->Name(), "unknown attribute");
    }
  }
}

// An absent attribute gives the fallback as it is, with no range check.
uint64_t Number(const TiXmlElement& element, const char* name, uint64_t low,
                uint64_t high, uint64_t fallback) {
  const char* value = element.Attribute(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value, &end, 10);
  // strtoull alone would skip leading blanks and accept "-1", wrapping it to a huge value, so the
  // first character must be a digit; that also refuses an empty value. The end check refuses
  // "80x", and ERANGE a number beyond 64 bits.
  if (*value < '0' || *value > '9' || *end != '\0' || errno == ERANGE ||
      n < low || n > high) {
    Fail(std::string(element.Value()) + " " + name,
         "\"" + std::string(value) + "\" is not a number from " +
             std::to_string(low) + " to " + std::to_string(high));
  }
  return n;
}

std::string Address(const TiXmlElement& element, std::string fallback) {
  const char* value = element.Attribute("Address");
  if (value == nullptr) return fallback;
  // Sixteen bytes hold an address of either family. The bytes are dropped: inet_pton serves only
  // as the check, and the text is kept as written.
  unsigned char bytes[16];
  if (inet_pton(AF_INET, value, bytes) != 1 &&
      inet_pton(AF_INET6, value, bytes) != 1) {
    Fail("Listen Address",
         "\"" + std::string(value) + "\" is not an IPv4 or IPv6 address");
  }
  return value;
}

ExporterConfig Read(const std::string& text) {
  std::string shape;
  // Must come before the parse, so that text nested too deeply never reaches TinyXML.
  if (!CheckXmlShape(text, &shape)) Fail("file", shape);
  TiXmlDocument document;
  document.Parse(vuzozor::XmlPaddedText(text).c_str());
  if (document.Error()) {
    Fail("line " + std::to_string(document.ErrorRow()), document.ErrorDesc());
  }
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr ||
      std::string_view(root->Value()) != "PrometheusExporter") {
    Fail("file", "the root element is not PrometheusExporter");
  }
  CheckAttributes(*root, {});
  ExporterConfig config;
  for (const TiXmlElement* e = root->FirstChildElement(); e != nullptr;
       e = e->NextSiblingElement()) {
    const std::string_view name(e->Value());
    if (name == "Listen") {
      CheckAttributes(*e, {"Address", "Port"});
      config.address = Address(*e, config.address);
      config.port = static_cast<int>(Number(*e, "Port", 1, 65535, 9464));
    } else if (name == "Health") {
      CheckAttributes(*e, {"StartGraceMs"});
      config.startGraceMs =
          Number(*e, "StartGraceMs", 100, 3600000, config.startGraceMs);
    } else {
      Fail(std::string(name), "unknown element");
    }
  }
  return config;
}

}  // namespace

std::string ExporterConfig::ListenOn() const {
  // Only an IPv6 literal holds a colon. The brackets keep its colons apart from the port's: "::1"
  // with 9100 gives "[::1]:9100".
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

namespace {

// Up to kConfigLimit + 1 bytes of `path`, which must be a regular file: a
// FIFO would hold Open until some writer came, and a device would not end.
// False with `error` ("<why>") when it cannot be read; ENOENT in `missing`.
bool ReadFile(const std::string& path, std::string& text, bool& missing,
              std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    error = std::strerror(errno);
    return false;
  }
  struct stat status {};
  bool ok = false;
  // Asks about the open descriptor, not the path, so the file checked is the file read.
  if (fstat(fd, &status) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    error = "file: not a regular file";
  } else {
    // The extra byte lets the caller tell a file of exactly 65536 bytes, which passes, from a
    // longer one without reading the rest.
    text.assign(kConfigLimit + 1, '\0');
    std::size_t got = 0;
    ok = true;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  close(fd);
  return ok;
}

}  // namespace

ConfigResult LoadExporterConfig(const std::string& path) {
  ConfigResult result;
  std::string text;
  std::string error;
  if (!ReadFile(path, text, result.missing, error)) {
    if (result.missing) {
      result.ok = true;
      return result;
    }
    result.error = std::string(kConfigFile) + ": " + error;
    return result;
  }
  if (text.size() > kConfigLimit) {
    result.error = std::string(kConfigFile) + ": file: longer than " +
                   std::to_string(kConfigLimit) + " bytes";
    return result;
  }
  // Parse takes a C string, so anything after a NUL would be ignored without a word.
  if (text.find('\0') != std::string::npos) {
    result.error = std::string(kConfigFile) + ": file: holds a NUL byte";
    return result;
  }
  try {
    result.config = Read(text);
    result.ok = true;
  } catch (const Failure& failure) {
    result.error = failure.text;
  }
  return result;
}

}  // namespace vzprom

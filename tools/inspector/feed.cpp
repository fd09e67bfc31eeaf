/*
 * Turns one option value of comma-separated KEY=VALUE parts into a Feed, stopping at the first
 * part it cannot accept. ParseFeed walks the text from left to right; IsNumberKey checks a number
 * key against the feed's kind, and SetNumber then range-checks and stores its value. A payload key
 * ends the walk, because its value is the whole rest of the text, taken as it stands, decoded from
 * hex or read from a file. Payload size is limited by kind, and a feed without its required key is
 * refused.
 */
#include "tools/inspector/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace inspector {
namespace {

// A number in C syntax (0x.., decimal) within [low, high].
bool ParseNumber(const std::string& text, long long low, long long high,
                 long long& value) {
  // strtoll and strtoull would skip a leading space and take a plus sign, so both are refused
  // here.
  if (text.empty() || text[0] == ' ' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const bool negative = text[0] == '-';
  if (negative) {
    value = std::strtoll(text.c_str(), &end, 0);
  } else {
    // Compared with high before the cast, since a value above LLONG_MAX would turn negative. Base
    // 0 also reads a leading 0 as octal, so 010 is 8.
    const unsigned long long u = std::strtoull(text.c_str(), &end, 0);
    if (u > static_cast<unsigned long long>(high)) return false;
    value = static_cast<long long>(u);
  }
  // The test of *end refuses 12x and a lone minus sign; errno catches a negative number too large
  // for long long.
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool ParseHex(const std::string& text, std::string& bytes) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;  // "de ad", "de:ad" read as "dead"
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  // The separators are gone by now, so only the total counts: d:ea:d is two bytes, de:a is
  // refused. An empty value gives an empty payload.
  if (digits.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes += static_cast<char>(
        std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
  }
  return true;
}

// Only a regular file: a FIFO would block the inspector and a device
// never end.
bool ReadPayloadFile(const std::string& path, std::size_t limit,
                     std::string& bytes, std::string& error) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type check is reached. That
  // check uses the descriptor, not the path, and so concerns the very file that is read.
  const int fd =
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  if (!ok) {
    error = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = path + " is not a regular file";
    ok = false;
  } else if (static_cast<unsigned long long>(info.st_size) > limit) {
    error = path + " holds " + std::to_string(info.st_size) +
            " bytes, more than the " + std::to_string(limit) + " allowed";
    ok = false;
  }
  bytes.clear();
  char chunk[65536];
  while (ok) {
    // The file may grow after fstat, so the limit is tested again before each append.
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      error =
          path + " grew past the " + std::to_string(limit) + " bytes allowed";
      ok = false;
    } else {
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return ok;
}

// The last branch for each kind takes whatever key is left, so the key must have passed
// IsNumberKey for the same kind.
bool SetNumber(Feed& feed, const std::string& key, const std::string& value) {
  long long n = 0;
  if (key == "at") {
    // 24 hours in milliseconds, the same bound that --run has in seconds.
    if (!ParseNumber(value, 0, 86400000, n)) return false;
    feed.atMs = n;
    return true;
  }
  if (feed.kind == Feed::kEvent) {
    if (key == "level") {
      if (!ParseNumber(value, INT32_MIN, INT32_MAX, n)) return false;
      feed.level = static_cast<int32_t>(n);
      return true;
    }
    if (!ParseNumber(value, 0, UINT32_MAX, n)) return false;
    const auto word = static_cast<uint32_t>(n);
    if (key == "kinds") {
      feed.kinds = word;
    } else if (key == "class") {
      feed.eventClass = word;
    } else if (key == "stream") {
      feed.stream = word;
    } else {
      feed.source = word;  // "source"
    }
    return true;
  }
  if (key == "type") {
    if (!ParseNumber(value, 0, UINT32_MAX, n)) return false;
    feed.type = static_cast<uint32_t>(n);
    return true;
  }
  // Negative numbers are refused, so the default of -1 keeps its meaning of the plugin being run.
  if (!ParseNumber(value, 0, 0xFFF, n)) return false;  // "plugin"
  feed.pluginNumber = static_cast<int32_t>(n);
  return true;
}

bool IsNumberKey(Feed::Kind kind, const std::string& key) {
  if (key == "at") return true;
  if (kind == Feed::kEvent) {
    return key == "kinds" || key == "class" || key == "stream" ||
           key == "level" || key == "source";
  }
  return key == "type" || key == "plugin";
}

}  // namespace

bool ParseFeed(Feed::Kind kind, const std::string& text, Feed& feed,
               std::string& error) {
  // Keys that are not given keep their defaults, and a reused feed carries nothing over.
  feed = Feed();
  feed.kind = kind;
  const std::size_t limit =
      kind == Feed::kEvent ? kMaxEventPayload : kMaxPacketPayload;
  const char* required = kind == Feed::kEvent ? "kinds" : "type";
  bool seenRequired = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t equals = text.find('=', at);
    if (equals == std::string::npos) {
      error = "\"" + text.substr(at) + "\" is not KEY=VALUE";
      return false;
    }
    const std::string key = text.substr(at, equals - at);
    // A payload takes the rest of the value, commas and all.
    if (key == "text" || key == "hex" || key == "file") {
      // From kinds=1,text=a,b the payload is a,b. From text=x,kinds=1 it is x,kinds=1, and the
      // required key counts as missing.
      const std::string value = text.substr(equals + 1);
      if (key == "text") {
        feed.payload = value;
      } else if (key == "hex" && !ParseHex(value, feed.payload)) {
        error = "bad hex payload \"" + value + "\" (want pairs of hex digits)";
        return false;
      } else if (key == "file" &&
                 !ReadPayloadFile(value, limit, feed.payload, error)) {
        return false;
      }
      if (feed.payload.size() > limit) {
        error = "a payload of " + std::to_string(feed.payload.size()) +
                " bytes, more than the " + std::to_string(limit) + " allowed";
        return false;
      }
      at = text.size();
      break;
    }
    std::size_t comma = text.find(',', equals);
    // Without a comma the value runs to the end, and at then lands one past the text, which ends
    // the loop.
    if (comma == std::string::npos) comma = text.size();
    const std::string value = text.substr(equals + 1, comma - equals - 1);
    if (!IsNumberKey(kind, key)) {
      error = "unknown key \"" + key + "\"";
      return false;
    }
    if (!SetNumber(feed, key, value)) {
      error = "bad " + key + " \"" + value + "\"";
      return false;
    }
    seenRequired = seenRequired || key == required;
    at = comma + 1;
  }
  if (!seenRequired) {
    error = std::string("no ") + required + "=";
    return false;
  }
  return true;
}

}  // namespace inspector

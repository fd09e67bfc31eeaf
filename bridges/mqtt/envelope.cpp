#include "envelope.h"

#include <cstdio>
#include <ctime>

namespace vzmqtt {

namespace {

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string IsoTime(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t word = static_cast<unsigned char>(bytes[i]) << 16 |
                          static_cast<unsigned char>(bytes[i + 1]) << 8 |
                          static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[word >> 18];
    out += kAlphabet[(word >> 12) & 63];
    out += kAlphabet[(word >> 6) & 63];
    out += kAlphabet[word & 63];
  }
  if (i < bytes.size()) {
    uint32_t word = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      word |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[word >> 18];
    out += kAlphabet[(word >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(word >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string KindName(uint32_t kinds, bool logLine) {
  if (logLine) return "log";
  char text[16];
  std::snprintf(text, sizeof text, "0x%03x", kinds);
  return text;
}

std::string TopicFor(const std::string& prefix, const std::string& host,
                     const OutgoingEvent& event) {
  return prefix + "/" + host + "/" + event.source + "/" +
         KindName(event.kinds, event.logLine);
}

std::string EnvelopeJson(const OutgoingEvent& event) {
  std::string_view payload = event.payload;
  if (event.logLine && !payload.empty() && payload.back() == '\0') {
    payload.remove_suffix(1);
  }
  const bool text =
      payload.find('\0') == std::string_view::npos && IsUtf8(payload);
  std::string out;
  out.reserve(payload.size() * (text ? 1 : 2) + 192);
  out += "{\"source\":";
  AppendJsonString(out, event.source);
  out += ",\"kind\":\"" + KindName(event.kinds, event.logLine) + "\"";
  out += ",\"class\":\"" + Hex32(event.eventClass) + "\"";
  out += ",\"stream\":" + std::to_string(event.stream);
  out += ",\"level\":" + std::to_string(event.level);
  out += ",\"time\":\"" + IsoTime(event.timeMs) + "\"";
  out += ",\"seq\":" + std::to_string(event.seq);
  if (text) {
    out += ",\"encoding\":\"text\",\"payload\":";
    AppendJsonString(out, payload);
  } else {
    out += ",\"encoding\":\"base64\",\"payload\":\"" + Base64(payload) + "\"";
  }
  out += '}';
  return out;
}

}  // namespace vzmqtt

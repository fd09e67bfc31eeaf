/*
 * Formats events for publishing: topic names, the JSON envelope, and the shorter JSON that answers
 * a command. EnvelopeJson and ReplyJson write their own members by appending to one string, then
 * both hand over to AppendPayload, which chooses between plain text and base64. KindName supplies
 * the same spelling to the topic and to both JSON forms. The only state kept between calls is the
 * per-thread cache of the formatted second in AppendIsoTime.
 */
#include "envelope.h"

#include <cstdio>
#include <ctime>

namespace vzmqtt {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape of each byte that JSON needs one for, 0 for the rest.
constexpr char ShortEscape(unsigned char byte) {
  switch (byte) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

constexpr bool NeedsEscape(unsigned char byte) {
  // 0x7F is escaped too, although JSON would allow it bare. Bytes from 0x80 up pass unchanged,
  // which keeps multi-byte UTF-8 intact.
  return byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\';
}

}  // namespace

// Copies runs of plain bytes whole: a payload is mostly such runs.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Start of the bytes not yet copied. For a"b, the quote at index 1 flushes "a", run becomes 2,
  // and the append after the loop adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(byte)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (const char escape = ShortEscape(byte); escape != 0) {
      const char pair[2] = {'\\', escape};
      out.append(pair, 2);
    } else {
      const char unicode[6] = {
          '\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
      out.append(unicode, 6);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

void AppendHex32(std::string& out, uint32_t value) {
  char text[10] = {'0', 'x'};
  for (int i = 0; i < 8; ++i)
    text[2 + i] = kHexDigits[(value >> (28 - 4 * i)) & 15];
  // The array has no closing NUL, so the length is passed. 0x100 comes out as "0x00000100".
  out.append(text, sizeof text);
}

// Fills exactly `width` characters from the right, padding with zeros: 7 at width 3 gives "007".
// Higher digits are dropped and no NUL is written.
void AppendDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10)
    at[i] = static_cast<char>('0' + value % 10);
}

// The calendar part of a time changes once a second; the worker thread
// alone formats envelopes, so one cached second per thread does.
void AppendIsoTime(std::string& out, int64_t ms) {
  thread_local int64_t cachedSecond = -1;
  thread_local char text[24] = "0000-00-00T00:00:00.000";
  // Rounds down for times before 1970 as well, so the milliseconds below stay within 0 to 999:
  // -1500 gives second -2 and 500 ms, where plain division would give -1 and a negative rest.
  const int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (second != cachedSecond) {
    const auto seconds = static_cast<std::time_t>(second);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // The offsets 0, 5, 8, 11, 14 and 17 overwrite only digits; the separators stay as the initial
    // text set them. tm_year counts from 1900 and tm_mon from 0.
    AppendDigits(text, static_cast<unsigned>(utc.tm_year + 1900) % 10000, 4);
    AppendDigits(text + 5, static_cast<unsigned>(utc.tm_mon + 1), 2);
    AppendDigits(text + 8, static_cast<unsigned>(utc.tm_mday), 2);
    AppendDigits(text + 11, static_cast<unsigned>(utc.tm_hour), 2);
    AppendDigits(text + 14, static_cast<unsigned>(utc.tm_min), 2);
    AppendDigits(text + 17, static_cast<unsigned>(utc.tm_sec), 2);
    cachedSecond = second;
  }
  // Written on each call, outside the cache check, because events within one second differ here.
  AppendDigits(text + 20, static_cast<unsigned>(ms - second * 1000), 3);
  out.append(text, 23);
  out += 'Z';
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t word = static_cast<unsigned char>(bytes[i]) << 16 |
                          static_cast<unsigned char>(bytes[i + 1]) << 8 |
                          static_cast<unsigned char>(bytes[i + 2]);
    // The word holds 24 bits, so its top six need no mask.
    const char quad[4] = {kAlphabet[word >> 18], kAlphabet[(word >> 12) & 63],
                          kAlphabet[(word >> 6) & 63], kAlphabet[word & 63]};
    out.append(quad, 4);
  }
  // One or two bytes are left over. A single 0xC3 gives "ww==": its bits are padded with zeros to
  // two characters, then two '=' complete the group. Two bytes give three characters and one '='.
  if (i < bytes.size()) {
    uint32_t word = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      word |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[word >> 18];
    out += kAlphabet[(word >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(word >> 6) & 63] : '=';
    out += '=';
  }
}

std::string Base64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::string KindName(uint32_t kinds, bool logLine) {
  if (logLine) return "log";
  // The fast path below has room for three digits only. Wider words keep all their digits: 0x1234
  // gives "0x1234", while 4 gives "0x004".
  if (kinds > 0xFFF) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%03x", kinds);
    return text;
  }
  const char text[5] = {'0', 'x', kHexDigits[kinds >> 8],
                        kHexDigits[(kinds >> 4) & 15], kHexDigits[kinds & 15]};
  return std::string(text, sizeof text);
}

std::string TopicFor(const std::string& prefix, const std::string& host,
                     const OutgoingEvent& event) {
  return prefix + "/" + host + "/" + event.source + "/" +
         KindName(event.kinds, event.logLine);
}

namespace {

// ,"encoding":..,"payload":..
void AppendPayload(std::string& out, const OutgoingEvent& event) {
  std::string_view payload = event.payload;
  // Removes one NUL at most, and only from the view; the event keeps its payload. Left in, it
  // would turn each such log line into base64.
  if (event.logLine && !payload.empty() && payload.back() == '\0') {
    payload.remove_suffix(1);
  }
  // NUL needs its own test because it is valid UTF-8.
  const bool text =
      payload.find('\0') == std::string_view::npos && IsUtf8(payload);
  // Base64 grows by a third, so twice the size covers it; escapes may still make the text form
  // grow further.
  out.reserve(out.size() + payload.size() * (text ? 1 : 2) + 64);
  if (text) {
    out += ",\"encoding\":\"text\",\"payload\":";
    AppendJsonString(out, payload);
  } else {
    // Written between plain quotes, since no character of the base64 alphabet needs escaping.
    out += ",\"encoding\":\"base64\",\"payload\":\"";
    AppendBase64(out, payload);
    out += '"';
  }
}

}  // namespace

std::string ReplyJson(const OutgoingEvent& event, const std::string& id) {
  std::string out = "{\"result\":\"data\",\"source\":";
  AppendJsonString(out, event.source);
  out += ",\"kind\":\"";
  out += KindName(event.kinds, event.logLine);
  out += "\",\"class\":\"";
  AppendHex32(out, event.eventClass);
  out += '"';
  AppendPayload(out, event);
  // Inserted as it stands, so the id must already be valid JSON, with quotes if it is a string.
  if (!id.empty()) out += ",\"id\":" + id;
  out += '}';
  return out;
}

std::string EnvelopeJson(const OutgoingEvent& event) {
  std::string out;
  out.reserve(event.payload.size() + 192);
  out += "{\"source\":";
  AppendJsonString(out, event.source);
  out += ",\"kind\":\"";
  out += KindName(event.kinds, event.logLine);
  out += "\",\"class\":\"";
  AppendHex32(out, event.eventClass);
  out += "\",\"stream\":";
  out += std::to_string(event.stream);
  out += ",\"level\":";
  out += std::to_string(event.level);
  out += ",\"time\":\"";
  AppendIsoTime(out, event.timeMs);
  out += "\",\"seq\":";
  out += std::to_string(event.seq);
  // Starts with a comma, so it must follow a member that is already written.
  AppendPayload(out, event);
  out += '}';
  return out;
}

}  // namespace vzmqtt

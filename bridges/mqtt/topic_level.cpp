/*
 * Walks text one UTF-8 sequence at a time, either copying or escaping each into a topic level or
 * judging whether the whole may stand in a topic; both share one test for forbidden code points.
 */
#include "topic_level.h"

#include <cstdint>

#include "utf8.h"

namespace vzmqtt {

namespace {

bool Forbidden(uint32_t point) {
  // The last mask catches the final two code points of every plane, such as U+1FFFE and U+1FFFF.
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) ||
         (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFEu) == 0xFFFEu;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string TopicLevel(std::string_view name) {
  if (name.empty()) return "_";
  std::string level;
  level.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    uint32_t point = 0;
    std::size_t length = DecodeUtf8(name, i, &point);
    const bool escaped = length == 0 || Forbidden(point) || point == '%' ||
                         point == '+' || point == '#' || point == '/';
    // A byte that starts no sequence is escaped alone, and decoding resumes at the next one.
    if (length == 0) length = 1;
    if (escaped) {
      for (std::size_t k = 0; k < length; ++k)
        AppendEscaped(level, static_cast<unsigned char>(name[i + k]));
    } else {
      level.append(name, i, length);
    }
    i += length;
  }
  return level;
}

bool IsTopicText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    uint32_t point = 0;
    const std::size_t length = DecodeUtf8(text, i, &point);
    if (length == 0 || Forbidden(point)) return false;
    i += length;
  }
  return true;
}

}  // namespace vzmqtt

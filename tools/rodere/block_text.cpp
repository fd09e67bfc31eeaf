#include "tools/rodere/block_text.h"

#include <cstdio>
#include <cstring>

namespace rodere {
namespace {

// What a line shows of a block's rest without --whole.
constexpr std::size_t kShownText = 256;
constexpr std::size_t kShownHex = 64;
constexpr std::size_t kHeaderBytes = 16;

bool IsText(const uint8_t* bytes, std::size_t length) {
  std::size_t end = length;
  while (end > 0 && bytes[end - 1] == '\0') --end;
  // Nothing but NULs is no text.
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    uint8_t c = bytes[i];
    if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return true;
}

void AppendText(const uint8_t* bytes, std::size_t length, std::string& line) {
  line += '"';
  for (std::size_t i = 0; i < length; ++i) {
    switch (bytes[i]) {
      case '\0':
        line += "\\0";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '"':
        line += "\\\"";
        break;
      case '\\':
        line += "\\\\";
        break;
      default:
        line += static_cast<char>(bytes[i]);
    }
  }
  line += '"';
}

void AppendHex(const uint8_t* bytes, std::size_t length, std::string& line) {
  char byte[4];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%s%02x", i == 0 ? "" : " ", bytes[i]);
    line += byte;
  }
}

// ": " and the bytes, as text or in hex, cut short unless `whole`.
void AppendRest(const uint8_t* bytes, std::size_t length, bool whole,
                std::string& line) {
  if (length == 0) return;
  const bool text = IsText(bytes, length);
  const std::size_t limit = text ? kShownText : kShownHex;
  const std::size_t shown = whole || length <= limit ? length : limit;
  line += ": ";
  if (text) {
    AppendText(bytes, shown, line);
  } else {
    AppendHex(bytes, shown, line);
  }
  if (shown < length) {
    line += " ... (" + std::to_string(length - shown) + " more bytes)";
  }
}

}  // namespace

std::string DescribeBlock(const uint8_t* bytes, std::size_t length,
                          bool whole) {
  return "rodere: block of " + BlockText(bytes, length, whole);
}

std::string BlockText(const uint8_t* bytes, std::size_t length, bool whole) {
  std::string line = std::to_string(length) + " bytes";
  if (length < kHeaderBytes || IsText(bytes, length)) {
    AppendRest(bytes, length, whole, line);
    return line;
  }
  uint32_t header[4];
  std::memcpy(header, bytes, sizeof header);
  char words[96];
  std::snprintf(words, sizeof words,
                " (length %u target 0x%08x type %u) word3 %u", header[0],
                header[1], header[2], header[3]);
  line += words;
  AppendRest(bytes + kHeaderBytes, length - kHeaderBytes, whole, line);
  return line;
}

}  // namespace rodere

#include "xml/xml_safe_text.h"

#include <cstddef>
#include <cstdint>

namespace {

// The length of the valid, shortest-form UTF-8 sequence at `i` that encodes
// an XML character other than a control, or 0.
std::size_t CharacterLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    return static_cast<uint8_t>(text[i + k]);
  };
  const uint8_t lead = byte(0);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  std::size_t length;
  uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (byte(k) & 0x3Fu);
  }
  static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kShortest[length] || code > 0x10FFFF) return 0;
  if (code >= 0xD800 && code <= 0xDFFF) return 0;  // surrogates
  if (code <= 0x9F) return 0;                      // C1 controls
  if (code == 0xFFFE || code == 0xFFFF) return 0;
  return length;
}

}  // namespace

std::string XmlSafeText(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      safe += "\\\\";
      ++i;
      continue;
    }
    if (const std::size_t length = CharacterLength(text, i); length > 0) {
      safe.append(text, i, length);
      i += length;
      continue;
    }
    const auto byte = static_cast<uint8_t>(text[i]);
    safe += "\\x";
    safe += kHex[byte >> 4];
    safe += kHex[byte & 0xFu];
    ++i;
  }
  return safe;
}

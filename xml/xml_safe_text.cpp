#include "xml/xml_safe_text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"

namespace vz {

namespace {

// The length of the valid UTF-8 sequence at `i` that encodes an XML character
// other than a control, or 0.
std::size_t CharacterLength(const std::string& text, std::size_t i) {
  uint32_t code = 0;
  const std::size_t length =
      Utf8SequenceLength(std::string_view(text).substr(i), code);
  if (length == 0 || IsControlCharacter(code)) return 0;
  if (code == 0xfffe || code == 0xffff) return 0;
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

}  // namespace vz

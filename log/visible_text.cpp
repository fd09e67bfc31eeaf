#include "log/visible_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace vz {

std::size_t CopyVisible(std::string_view text, char* out,
                        std::size_t capacity) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t written = 0;
  auto escape = [&](uint8_t byte) {
    out[written++] = '\\';
    out[written++] = 'x';
    out[written++] = kHex[byte >> 4];
    out[written++] = kHex[byte & 0xf];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    uint32_t code = 0;
    std::size_t length = Utf8SequenceLength(text.substr(i), code);
    if (length != 0 && !IsControlCharacter(code)) {
      if (capacity - written < length) break;
      for (std::size_t k = 0; k < length; ++k) out[written++] = text[i + k];
      i += length;
      continue;
    }
    // A control character, or a byte that starts no valid sequence: each
    // of its bytes is shown, and what follows is looked at afresh.
    if (length == 0) length = 1;
    if (capacity - written < length * kVisibleByteLength) break;
    for (std::size_t k = 0; k < length; ++k) {
      escape(static_cast<uint8_t>(text[i + k]));
    }
    i += length;
  }
  return written;
}

std::string VisibleText(std::string_view text) {
  std::string visible(text.size() * kVisibleByteLength, '\0');
  visible.resize(CopyVisible(text, visible.data(), visible.size()));
  return visible;
}

}  // namespace vz

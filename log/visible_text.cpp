#include "log/visible_text.h"

#include <cstdint>

namespace {

bool IsContinuation(uint8_t byte) { return (byte & 0xc0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of `text`, 0 when it does
// not start with one. The ranges of the second byte rule out overlong forms,
// surrogates and code points past U+10FFFF.
std::size_t SequenceLength(std::string_view text) {
  const uint8_t lead = static_cast<uint8_t>(text[0]);
  std::size_t length;
  uint8_t low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const uint8_t second = static_cast<uint8_t>(text[1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(static_cast<uint8_t>(text[i]))) return 0;
  }
  return length;
}

// U+0080..U+009F: a terminal takes some of them (CSI, OSC) as the start of
// an escape sequence.
bool IsC1(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<uint8_t>(sequence[0]) == 0xc2 &&
         static_cast<uint8_t>(sequence[1]) <= 0x9f;
}

}  // namespace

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
    const uint8_t byte = static_cast<uint8_t>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      if (capacity - written < 1) break;
      out[written++] = static_cast<char>(byte);
      ++i;
      continue;
    }
    std::size_t length = byte < 0x80 ? 0 : SequenceLength(text.substr(i));
    if (length != 0 && !IsC1(text.substr(i, length))) {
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

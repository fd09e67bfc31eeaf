// The one reading of UTF-8 that the core's escapers share: what counts as a
// valid character, and which code point it is.
#ifndef VZ_BASE_UTF8_H_
#define VZ_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// The length of the valid, shortest-form UTF-8 sequence that starts `text`,
// with its code point in `code`; 0 when `text` is empty or starts with a byte
// that begins no such sequence (a stray continuation byte, an overlong form,
// a surrogate, a code point past U+10FFFF, a cut sequence). Any thread,
// allocation-free.
inline std::size_t Utf8SequenceLength(std::string_view text, uint32_t& code) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t k) {
    return static_cast<uint8_t>(text[k]);
  };
  const uint8_t lead = byte(0);
  std::size_t length;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xc0u) != 0x80u) return 0;
    code = (code << 6) | (byte(k) & 0x3fu);
  }
  static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kShortest[length] || code > 0x10ffff) return 0;
  if (code >= 0xd800 && code <= 0xdfff) return 0;
  return length;
}

// C0 controls, DEL and the C1 controls: a terminal acts on them, and XML 1.0
// carries none but tab and the line ends.
inline bool IsControlCharacter(uint32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

#endif  // VZ_BASE_UTF8_H_

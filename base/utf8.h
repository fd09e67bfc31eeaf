// The one reading of UTF-8 that the core's escapers share: what counts as a
// valid character, and which code point it is.
#ifndef VZ_BASE_UTF8_H_
#define VZ_BASE_UTF8_H_

#include <utf8cpp/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vz {

// The length of the valid, shortest-form UTF-8 sequence that starts `text`,
// with its code point in `code`; 0 when `text` is empty or starts with a byte
// that begins no such sequence (a stray continuation byte, an overlong form,
// a surrogate, a code point past U+10FFFF, a cut sequence). Any thread,
// allocation-free. Debian's utfcpp decides; ASCII skips its loop.
inline std::size_t Utf8SequenceLength(std::string_view text, uint32_t& code) {
  if (text.empty()) return 0;
  if (static_cast<uint8_t>(text[0]) < 0x80) {
    code = static_cast<uint8_t>(text[0]);
    return 1;
  }
  // No sequence is longer than four bytes: validate no further.
  const char* const first = text.data();
  const char* const window = first + std::min<std::size_t>(4, text.size());
  if (utf8::find_invalid(first, window) == first) return 0;
  const char* after = first;
  code = utf8::unchecked::next(after);
  return static_cast<std::size_t>(after - first);
}

// C0 controls, DEL and the C1 controls: a terminal acts on them, and XML 1.0
// carries none but tab and the line ends.
inline bool IsControlCharacter(uint32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

}  // namespace vz

#endif  // VZ_BASE_UTF8_H_

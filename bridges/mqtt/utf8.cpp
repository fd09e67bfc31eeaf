#include "utf8.h"

#include <utf8cpp/utf8.h>

#include <algorithm>

namespace vzmqtt {

std::size_t DecodeUtf8(std::string_view text, std::size_t at, uint32_t* point) {
  // A sequence is at most four bytes: validating no further keeps this
  // linear over a text however long.
  const char* const start = text.data() + at;
  const char* const end = start + std::min<std::size_t>(4, text.size() - at);
  if (utf8::find_invalid(start, end) == start) return 0;
  const char* next = start;
  *point = utf8::unchecked::next(next);
  return static_cast<std::size_t>(next - start);
}

bool IsUtf8(std::string_view text) {
  return utf8::is_valid(text.begin(), text.end());
}

}  // namespace vzmqtt

#include "utf8.h"

namespace vzmqtt {

std::size_t DecodeUtf8(std::string_view text, std::size_t at, uint32_t* point) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    *point = lead;
    return 1;
  }
  std::size_t extra;
  uint32_t value;
  if ((lead >> 5) == 6) {
    extra = 1, value = lead & 0x1Fu;
  } else if ((lead >> 4) == 14) {
    extra = 2, value = lead & 0x0Fu;
  } else if ((lead >> 3) == 30) {
    extra = 3, value = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - at <= extra) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next >> 6) != 2) return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  const bool overlong = (extra == 1 && value < 0x80) ||
                        (extra == 2 && value < 0x800) ||
                        (extra == 3 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *point = value;
  return extra + 1;
}

bool IsUtf8(std::string_view text) {
  uint32_t point;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = DecodeUtf8(text, i, &point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace vzmqtt

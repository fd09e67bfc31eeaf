#include "client_id.h"

#include <cstdint>
#include <cstdio>

namespace vzmqtt {

namespace {

constexpr std::size_t kHashDigits = 8;
// What the prefix may keep of the room, so that the host, the part that
// tells servers apart to a reader, keeps the rest.
constexpr std::size_t kPrefixRoom = 7;

// FNV-1a, 64 bits: stable across builds and machines, unlike std::hash.
uint64_t Fnv1a(uint64_t hash, std::string_view text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string Plain(std::string_view text) {
  std::string plain;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
        (c >= 'A' && c <= 'Z') || c == '-') {
      plain += c;
    }
  }
  return plain;
}

}  // namespace

std::string DefaultClientId(std::string_view prefix, std::string_view host,
                            std::string_view workFolder) {
  uint64_t hash = 0xcbf29ce484222325ull;
  // NUL separates the parts: ("ab", "c") and ("a", "bc") differ.
  for (std::string_view part : {prefix, host, workFolder}) {
    hash = Fnv1a(hash, part);
    hash = Fnv1a(hash, std::string_view("\0", 1));
  }
  char digits[kHashDigits + 1];
  std::snprintf(digits, sizeof digits, "%08x",
                static_cast<unsigned>((hash >> 32) ^ hash));

  std::string head = Plain(prefix);
  std::string name = Plain(host);
  // Two dashes and the digits; the rest is shared by prefix and host.
  const std::size_t room = kPortableClientIdBytes - kHashDigits - 2;
  if (head.size() + name.size() > room) {
    head.resize(std::min(head.size(), kPrefixRoom));
    name.resize(std::min(name.size(), room - head.size()));
  }
  std::string id;
  if (!head.empty()) id += head + "-";
  if (!name.empty()) id += name + "-";
  return id + digits;
}

}  // namespace vzmqtt

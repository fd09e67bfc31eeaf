// Texts made safe for a terminal and for syslog: nothing in them can move the
// cursor, start an escape sequence or begin a new line.
#ifndef VZ_LOG_VISIBLE_TEXT_H_
#define VZ_LOG_VISIBLE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vz {

// Longest form of one input byte: "\xNN".
constexpr std::size_t kVisibleByteLength = 4;

// Copies `text` to `out`, replacing each byte of a control character (C0,
// DEL, and C1 in its UTF-8 form) and each byte that is not part of valid
// UTF-8 (stray continuation bytes, overlong forms, surrogates, code points
// past U+10FFFF, cut sequences) by "\xNN" in lower-case hex. Valid UTF-8
// passes unchanged. Stops before a character or escape that would not fit
// whole in `capacity` bytes; returns the bytes written (no NUL is added).
// Reentrant and allocation-free.
std::size_t CopyVisible(std::string_view text, char* out, std::size_t capacity);

// The same into a string, with no bound.
std::string VisibleText(std::string_view text);

}  // namespace vz

#endif  // VZ_LOG_VISIBLE_TEXT_H_

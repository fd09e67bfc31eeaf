// How rodere shows a block that a plugin sent through the core; the
// inspector's --run trace shows the blocks a plugin sends the same way.
#ifndef VZ_TOOLS_RODERE_BLOCK_TEXT_H_
#define VZ_TOOLS_RODERE_BLOCK_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace rodere {

// One line, without its newline: "rodere: block of N bytes", then, for a
// block that is not all text and has 16 bytes or more, its four header words
// (length, target, type, word 3), then the rest: in double quotes with C
// escapes when every byte is printable ASCII, a tab, a line feed or a
// carriage return (NULs are allowed at the end only, after at least one
// other byte), in hex otherwise.
// Unless `whole`, only the first bytes of the rest are shown, and the line
// says how many more there are.
std::string DescribeBlock(const uint8_t* bytes, std::size_t length, bool whole);

// The same line without "rodere: block of ": "N bytes", the header words
// and the rest.
std::string BlockText(const uint8_t* bytes, std::size_t length, bool whole);

}  // namespace rodere

#endif  // VZ_TOOLS_RODERE_BLOCK_TEXT_H_

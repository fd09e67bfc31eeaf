/*
 * Maps an ELF file read-only and searches its symbol tables for the function that covers an
 * address from a running process. FindFunction checks the magic and picks the 32-bit or 64-bit
 * structures; FindIn turns the process address into one of the file's own virtual addresses and
 * passes each symbol table to Search. Offsets and counts come from the file and are not believed:
 * they reach memory through MappedFile, whose checks turn a bad one into "not found".
 */
#include "tools/inspector/elf_symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace inspector {
namespace {

// A read-only view of a whole file; every read is bounds-checked, for the
// file may be anything.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here. The fstat below then
    // turns away what is not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      void* at = mmap(nullptr, static_cast<std::size_t>(info.st_size),
                      PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(at);
        size_ = static_cast<std::size_t>(info.st_size);
      }
    }
    // The mapping outlives the descriptor, so it can be closed on each path.
    close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // A copy of the T at `offset`, or false past the end.
  template <typename T>
  bool Read(uint64_t offset, T& value) const {
    // Subtracting from size_ rather than adding to offset keeps a huge offset from wrapping round
    // and passing the check.
    if (data_ == nullptr || offset > size_ || size_ - offset < sizeof(T)) {
      return false;
    }
    std::memcpy(&value, data_ + offset, sizeof(T));
    return true;
  }
  // The NUL-ended string at `offset` inside [start, start + length).
  std::string String(uint64_t start, uint64_t length, uint64_t offset) const {
    if (data_ == nullptr || start > size_ || length > size_ - start ||
        offset >= length) {
      return "";
    }
    const char* text = reinterpret_cast<const char*>(data_ + start + offset);
    // strnlen stops at the end of the table, so a last string without its NUL is still read within
    // bounds.
    return std::string(text, strnlen(text, length - offset));
  }
  bool Valid() const { return data_ != nullptr; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

std::string Demangle(const std::string& name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  // A name that is not a mangled C++ one, such as a C function's, comes back unchanged.
  if (plain == nullptr) return name;
  std::string text = plain;
  std::free(plain);
  // A long parameter list says little in a backtrace: the last one, found
  // from its closing parenthesis, becomes "(...)".
  constexpr std::size_t kLongName = 60;
  const std::size_t close = text.rfind(')');
  if (text.size() <= kLongName || close == std::string::npos) return text;
  int depth = 0;
  // Walks back from the last ')' to the '(' that balances it, so nested parentheses stay inside
  // the cut. In a long name, "f(void (*)(int)) const" becomes "f(...) const": the text after the
  // list is kept.
  for (std::size_t at = close + 1; at-- > 0;) {
    if (text[at] == ')') ++depth;
    if (text[at] == '(' && --depth == 0) {
      return text.substr(0, at) + "(...)" + text.substr(close + 1);
    }
  }
  return text;
}

// The address the file's first loaded segment starts at, page-aligned, as
// the loader maps it at `base`.
template <typename Ehdr, typename Phdr>
bool FirstSegment(const MappedFile& file, const Ehdr& header, uint64_t& vaddr) {
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    if (!file.Read(header.e_phoff + uint64_t{i} * header.e_phentsize,
                   segment)) {
      return false;
    }
    if (segment.p_type != PT_LOAD) continue;
    // Clears the low 12 bits: a segment at 0x401234 gives 0x401000.
    vaddr = segment.p_vaddr & ~uint64_t{0xFFF};
    return true;
  }
  return false;
}

// Searches the symbol table of section `index` for the function holding
// `vaddr`.
template <typename Shdr, typename Sym>
bool Search(const MappedFile& file, uint64_t sectionsAt, unsigned entrySize,
            unsigned sectionCount, const Shdr& table, uint64_t vaddr,
            FunctionAt& found) {
  if (table.sh_entsize != sizeof(Sym) || table.sh_link >= sectionCount) {
    return false;
  }
  Shdr strings;
  if (!file.Read(sectionsAt + uint64_t{table.sh_link} * entrySize, strings)) {
    return false;
  }
  const uint64_t count = table.sh_size / sizeof(Sym);
  // A function without a size (hand-written code) counts as the nearest
  // one below, when no sized function holds the address.
  bool nearby = false;
  Sym nearest{};
  for (uint64_t i = 0; i < count; ++i) {
    Sym symbol;
    // The count is the file's claim; the first entry past the end of the file stops the loop, and
    // a candidate found so far is given up.
    if (!file.Read(table.sh_offset + i * sizeof(Sym), symbol)) return false;
    const unsigned type = symbol.st_info & 0xF;
    // Imported functions have the value 0 here and no code in this file. Skipping symbols above
    // vaddr also keeps the subtractions below from wrapping.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_value == 0 ||
        vaddr < symbol.st_value) {
      continue;
    }
    if (symbol.st_size != 0) {
      // A sized function wins at once, even over a nearer one without a size. With a sizeless one
      // at 0x1000 and a sized one at 0x1100 of 0x40 bytes, 0x1120 is the second plus 0x20, but
      // 0x1150 is the first plus 0x150.
      if (vaddr - symbol.st_value >= symbol.st_size) continue;
      nearest = symbol;
      nearby = true;
      break;
    }
    if (!nearby || symbol.st_value > nearest.st_value) {
      nearest = symbol;
      nearby = true;
    }
  }
  if (!nearby) return false;
  found.name = Demangle(
      file.String(strings.sh_offset, strings.sh_size, nearest.st_name));
  found.offset = vaddr - nearest.st_value;
  // An empty name counts as a miss and the search goes on, yet `found` has been written: its
  // content means something only after true.
  return !found.name.empty();
}

template <typename Ehdr, typename Phdr, typename Shdr, typename Sym>
bool FindIn(const MappedFile& file, uintptr_t base, uintptr_t address,
            FunctionAt& found) {
  Ehdr header;
  uint64_t first = 0;
  // The section size must match because the loops below step by sizeof(Shdr). An address below
  // base would wrap in the subtraction.
  if (!file.Read(0, header) || header.e_shentsize != sizeof(Shdr) ||
      !FirstSegment<Ehdr, Phdr>(file, header, first) || address < base) {
    return false;
  }
  // With base 0x555555554000 and a first segment at 0, address 0x555555555136 becomes 0x1136. A
  // file linked at 0x400000 and mapped there keeps its addresses.
  const uint64_t vaddr = address - base + first;
  for (uint32_t wanted : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
    for (unsigned i = 0; i < header.e_shnum; ++i) {
      Shdr section;
      if (!file.Read(header.e_shoff + uint64_t{i} * sizeof(Shdr), section)) {
        return false;
      }
      if (section.sh_type == wanted &&
          Search<Shdr, Sym>(file, header.e_shoff, sizeof(Shdr), header.e_shnum,
                            section, vaddr, found)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool FindFunction(const std::string& path, uintptr_t base, uintptr_t address,
                  FunctionAt& found) {
  const MappedFile file(path);
  unsigned char ident[EI_NIDENT];
  if (!file.Valid() || !file.Read(0, ident) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  if (ident[EI_CLASS] == ELFCLASS64) {
    return FindIn<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym>(
        file, base, address, found);
  }
  if (ident[EI_CLASS] == ELFCLASS32) {
    return FindIn<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym>(
        file, base, address, found);
  }
  return false;
}

}  // namespace inspector

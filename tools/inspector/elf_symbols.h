// Naming code addresses from an ELF file's own symbol table (.symtab, where
// static and hidden functions are, then .dynsym), which dladdr cannot see.
// Plain functions on the inspector's one thread.
#ifndef VZ_TOOLS_INSPECTOR_ELF_SYMBOLS_H_
#define VZ_TOOLS_INSPECTOR_ELF_SYMBOLS_H_

#include <cstdint>
#include <string>

namespace inspector {

struct FunctionAt {
  std::string name;     // demangled where it is a C++ name
  uint64_t offset = 0;  // of the address into the function
};

// The function of `path` that holds `address`, an address in a process that
// mapped the file's first segment at `base`. False when the file is not a
// native ELF file, has no symbol table or no function there.
bool FindFunction(const std::string& path, uintptr_t base, uintptr_t address,
                  FunctionAt& found);

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_ELF_SYMBOLS_H_

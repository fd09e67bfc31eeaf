// The address ranges of the objects mapped into the process, and the
// function symbols of the plugins among them, kept where a signal handler
// can read them: fixed-size tables, mapped once, filled on the main thread
// and published entry by entry with release/acquire.
#ifndef VZ_CRASH_MODULE_MAP_H_
#define VZ_CRASH_MODULE_MAP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace vz {

class ModuleMap {
 public:
  // Objects recorded over the process's life (an object unmapped and mapped
  // again takes a new entry); a plugin comes with its dependencies.
  static constexpr std::size_t kMaxModules = 4096;
  // Function symbols of all plugins together, and the bytes of their names:
  // a plugin's whole dynamic symbol table is read or none of it.
  static constexpr std::size_t kMaxSymbols = 64 * 1024;
  static constexpr std::size_t kSymbolNameBytes = 2 * 1024 * 1024;
  // Longer names are cut.
  static constexpr std::size_t kModuleNameBytes = 64;
  static constexpr std::size_t kSymbolNameLength = 255;

  // `programName` names the executable, which the loader does not name.
  explicit ModuleMap(const char* programName);
  ~ModuleMap();
  ModuleMap(const ModuleMap&) = delete;
  ModuleMap& operator=(const ModuleMap&) = delete;

  // What Refresh could not record.
  struct Refusals {
    std::size_t modules = 0;
    // Paths of plugins whose symbols did not fit.
    std::vector<std::string> symbolTables;
  };
  // Main thread (one thread at a time): records the objects mapped now and
  // marks those gone; reads the symbols of the new ones whose path is in
  // `pluginPaths`. A table that is full refuses what does not fit.
  Refusals Refresh(const std::vector<std::string>& pluginPaths);

  // What an address is. Any thread, async-signal-safe. `module` is null when
  // no recorded object holds the address, `symbol` when no function symbol
  // of it does.
  struct Place {
    const char* module = nullptr;
    bool plugin = false;
    uintptr_t moduleOffset = 0;  // from the object's load address
    const char* symbol = nullptr;
    uintptr_t symbolOffset = 0;
  };
  Place Find(uintptr_t address) const;

  std::size_t modules() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Symbol {
    uintptr_t start;
    uint32_t size;
    uint32_t name;  // offset into names_
  };
  struct Module {
    uintptr_t bias;
    uintptr_t start;
    uintptr_t end;
    uint32_t firstSymbol;
    uint32_t symbolCount;
    bool plugin;
    std::atomic<bool> gone;
    char name[kModuleNameBytes];
  };
  struct Mapped;
  using Key = std::tuple<uintptr_t, uintptr_t, uintptr_t>;  // bias, range

  bool ReadSymbols(const Mapped& object, Module& module);
  void MarkGone(const std::vector<Mapped>& mapped);

  char programName_[kModuleNameBytes];
  // Mapped at construction, zero until written. Entries below count_ are
  // read-only but for `gone`; symbols and names are written before the
  // entry that holds them is published.
  Module* modules_ = nullptr;
  Symbol* symbols_ = nullptr;
  char* names_ = nullptr;
  std::atomic<std::size_t> count_{0};
  // Refresh's thread only.
  std::size_t symbolsUsed_ = 0;
  std::size_t namesUsed_ = 0;
  std::vector<Key> live_;  // of the entries not gone, sorted
  std::vector<Key> seen_;  // the objects of the last refresh, in its order
  std::size_t refusedSeen_ = 0;  // of those, not recorded: the table was full
  std::size_t listed_ = 0;  // objects the loader listed at the last refresh
  bool unloadsCounted_ = false;     // and whether it gave its count of unloads
  unsigned long long unloads_ = 0;  // that count
};

}  // namespace vz

#endif  // VZ_CRASH_MODULE_MAP_H_

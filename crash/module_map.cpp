/*
 * Keeps an address-to-name table that a signal handler can read while the main thread fills it.
 * Refresh walks the loader's list of objects, appends the new ones to modules_, and has
 * ReadSymbols copy function symbols for those that are plugins; MarkGone flags entries whose
 * object has left the list. Find searches the same tables without a lock or allocation. This works
 * because an entry is filled completely before count_ is raised over it, and afterwards only its
 * gone flag changes. Entries are not reused, so the tables only grow.
 */
#include "crash/module_map.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace vz {

struct ModuleMap::Mapped {
  uintptr_t bias;
  uintptr_t start;
  uintptr_t end;
  const char* path;  // the loader's, valid while the object is mapped
  const ElfW(Phdr) * phdr;
  ElfW(Half) phnum;

  // live_ and seen_ identify an object by these addresses, not by its path. Tuple order sorts by
  // bias first, which the binary searches in live_ rely on.
  Key key() const { return {bias, start, end}; }
};

namespace {

// Anonymous pages arrive zero-filled, and the tables depend on it: no constructor runs for the
// elements, so a Module's gone flag starts false only because its bytes are zero.
template <typename T>
T* MapTable(std::size_t count) {
  void* memory = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return static_cast<T*>(memory);
}

// Cuts the name to capacity - 1 bytes and terminates it, so a 64-byte field holds at most 63
// characters. The capacity must not be 0, or the subtraction wraps.
void CopyName(char* out, std::size_t capacity, const char* name) {
  const std::size_t n = strnlen(name, capacity - 1);
  std::memcpy(out, name, n);
  out[n] = '\0';
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The loader has already relocated the dynamic section's addresses of the
// objects it loaded; a table it did not load keeps them relative.
template <typename T>
const T* Absolute(ElfW(Addr) value, uintptr_t bias) {
  // With bias 0x7f0000000000, a value of 0x3d8 is below it and becomes 0x7f00000003d8, while
  // 0x7f00000003d8 is kept. With bias 0 nothing is below, and the value is already absolute.
  return reinterpret_cast<const T*>(value < bias ? value + bias : value);
}

// The number of entries of the dynamic symbol table, which the dynamic
// section does not state: from the SysV hash table, or the last chain of
// the GNU one.
std::size_t SymbolCount(const Elf32_Word* sysvHash, const uint32_t* gnuHash) {
  // The second word of a SysV hash table is its chain count, which equals the number of symbols.
  if (sysvHash != nullptr) return sysvHash[1];
  if (gnuHash == nullptr) return 0;
  const uint32_t buckets = gnuHash[0];
  const uint32_t first = gnuHash[1];
  const uint32_t bloomWords = gnuHash[2];
  // The buckets follow a header of four words and the bloom filter, whose words are as wide as an
  // address.
  const auto* bucket = reinterpret_cast<const uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(gnuHash + 4) + bloomWords);
  const uint32_t* chain = bucket + buckets;
  uint32_t last = 0;
  for (uint32_t i = 0; i < buckets; ++i) last = std::max(last, bucket[i]);
  // The buckets hold the first symbol index of their chain, and the low bit of a chain word marks
  // its end. With first 5 and a highest bucket of 12, the walk starts at chain[7]; if that word is
  // odd, the count is 13. When no bucket holds a hashed symbol, only the unhashed ones before
  // first remain.
  if (last < first) return first;
  while ((chain[last - first] & 1) == 0) ++last;
  return last + 1;
}

}  // namespace

ModuleMap::ModuleMap(const char* programName) {
  CopyName(programName_, sizeof programName_, programName);
  modules_ = MapTable<Module>(kMaxModules);
  symbols_ = MapTable<Symbol>(kMaxSymbols);
  names_ = MapTable<char>(kSymbolNameBytes);
}

ModuleMap::~ModuleMap() {
  munmap(modules_, kMaxModules * sizeof(Module));
  munmap(symbols_, kMaxSymbols * sizeof(Symbol));
  munmap(names_, kSymbolNameBytes);
}

// Returns false only when the symbols do not fit. Entries already copied then lie beyond
// symbolsUsed_ and namesUsed_, which are unchanged, so the next plugin overwrites them and this
// module keeps a symbolCount of 0.
bool ModuleMap::ReadSymbols(const Mapped& object, Module& module) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < object.phnum; ++i) {
    if (object.phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(object.bias +
                                                   object.phdr[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) return true;  // nothing to read
  const ElfW(Sym)* table = nullptr;
  const char* strings = nullptr;
  std::size_t stringBytes = 0;
  const Elf32_Word* sysvHash = nullptr;
  const uint32_t* gnuHash = nullptr;
  // The tags may come in any order, so all are gathered before any table is read.
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB:
        table = Absolute<ElfW(Sym)>(d->d_un.d_ptr, object.bias);
        break;
      case DT_STRTAB:
        strings = Absolute<char>(d->d_un.d_ptr, object.bias);
        break;
      case DT_STRSZ:
        stringBytes = d->d_un.d_val;
        break;
      case DT_HASH:
        sysvHash = Absolute<Elf32_Word>(d->d_un.d_ptr, object.bias);
        break;
      case DT_GNU_HASH:
        gnuHash = Absolute<uint32_t>(d->d_un.d_ptr, object.bias);
        break;
      default:
        break;
    }
  }
  if (table == nullptr || strings == nullptr) return true;
  const std::size_t count = SymbolCount(sysvHash, gnuHash);

  std::size_t symbols = symbolsUsed_;
  std::size_t names = namesUsed_;
  for (std::size_t i = 0; i < count; ++i) {
    const ElfW(Sym)& s = table[i];
    const int type = ELF64_ST_TYPE(s.st_info);
    // Keeps functions defined in this object; imports have an undefined section, and a name offset
    // outside the string table cannot be read.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) ||
        s.st_shndx == SHN_UNDEF || s.st_value == 0 ||
        s.st_name >= stringBytes) {
      continue;
    }
    const char* name = strings + s.st_name;
    // The bound is also the rest of the string table, so a name without a terminator is not read
    // past its end.
    const std::size_t length =
        strnlen(name, std::min(kSymbolNameLength, stringBytes - s.st_name));
    if (symbols == kMaxSymbols || kSymbolNameBytes - names < length + 1) {
      return false;
    }
    std::memcpy(names_ + names, name, length);
    names_[names + length] = '\0';
    symbols_[symbols++] = {object.bias + s.st_value,
                           static_cast<uint32_t>(s.st_size),
                           static_cast<uint32_t>(names)};
    names += length + 1;
  }
  // Find uses a binary search within one module's slice, so only the newly added symbols are
  // sorted; earlier slices must keep their positions, as firstSymbol points at them.
  std::sort(symbols_ + symbolsUsed_, symbols_ + symbols,
            [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  module.firstSymbol = static_cast<uint32_t>(symbolsUsed_);
  module.symbolCount = static_cast<uint32_t>(symbols - symbolsUsed_);
  symbolsUsed_ = symbols;
  namesUsed_ = names;
  return true;
}

// Works in three steps: collect the loader's objects, decide whether they extend the last list or
// some have gone, then append entries for those not yet recorded.
ModuleMap::Refusals ModuleMap::Refresh(
    const std::vector<std::string>& pluginPaths) {
  // The loader lists its objects in load order and appends new ones; its
  // count of unloads (dlpi_subs) unchanged since the last refresh, the
  // objects listed then still lead the list, and only the rest is read.
  struct Walk {
    std::vector<Mapped> mapped;
    std::size_t listed = 0;  // objects the loader listed
    std::size_t skip = 0;    // of them, the leading ones passed over
    bool counted = false;    // the loader gave its count of unloads
    unsigned long long unloads = 0;
    bool sameUnloads = false;  // as at the last refresh
    std::size_t lastListed = 0;
  } walk;
  walk.mapped.reserve(16);
  walk.sameUnloads = unloadsCounted_;
  walk.unloads = unloads_;
  walk.lastListed = listed_;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* data) {
        Walk& w = *static_cast<Walk*>(data);
        if (w.listed == 0) {
          // The size tells how much of the structure this loader fills in; dlpi_subs may be read
          // only if it lies within that.
          const bool counted = size >= offsetof(dl_phdr_info, dlpi_subs) +
                                           sizeof info->dlpi_subs;
          w.sameUnloads =
              counted && w.sameUnloads && info->dlpi_subs == w.unloads;
          w.counted = counted;
          w.unloads = counted ? info->dlpi_subs : 0;
          w.skip = w.sameUnloads ? w.lastListed : 0;
        }
        // Counts the object even when it is passed over, as listed_ must cover the whole list for
        // the next refresh.
        if (w.listed++ < w.skip) return 0;
        Mapped object{info->dlpi_addr,
                      UINTPTR_MAX,
                      0,
                      info->dlpi_name != nullptr ? info->dlpi_name : "",
                      info->dlpi_phdr,
                      info->dlpi_phnum};
        // The range spans all loadable segments, gaps included: segments at 0x0 of 0x1000 bytes
        // and at 0x3000 of 0x500 give bias to bias + 0x3500. Without any, start stays above end
        // and the object is dropped below.
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          object.start =
              std::min<uintptr_t>(object.start, object.bias + segment.p_vaddr);
          object.end = std::max<uintptr_t>(
              object.end, object.bias + segment.p_vaddr + segment.p_memsz);
        }
        if (object.start < object.end) w.mapped.push_back(object);
        return 0;
      },
      &walk);
  listed_ = walk.listed;
  unloadsCounted_ = walk.counted;
  unloads_ = walk.unloads;
  const std::vector<Mapped>& mapped = walk.mapped;

  // Without the count, the same holds when the objects seen last time still
  // lead the list.
  Refusals refusals;
  std::size_t from = 0;
  // Here mapped holds only the objects after the skipped ones, so from stays 0. With 10 listed
  // before and 12 now, at most 2 are looked at. Objects refused earlier are still mapped and are
  // counted again in the result.
  if (walk.skip > 0 && walk.listed >= walk.skip) {
    refusals.modules = refusedSeen_;
  } else if (mapped.size() >= seen_.size() &&
             std::equal(seen_.begin(), seen_.end(), mapped.begin(),
                        [](const Key& key, const Mapped& o) {
                          return key == o.key();
                        })) {
    from = seen_.size();
    refusals.modules = refusedSeen_;
  } else {
    // The whole list is gone through again, so the refusals are counted from zero and MarkGone
    // empties seen_ for the loop to refill.
    refusedSeen_ = 0;
    MarkGone(mapped);
  }
  const std::size_t known = count_.load(std::memory_order_relaxed);
  std::size_t count = known;
  for (std::size_t i = from; i < mapped.size(); ++i) {
    const Mapped& object = mapped[i];
    seen_.push_back(object.key());
    const Key key = object.key();
    const auto at = std::lower_bound(live_.begin(), live_.end(), key);
    if (at != live_.end() && *at == key) continue;  // recorded
    if (count == kMaxModules) {
      ++refusals.modules;
      ++refusedSeen_;
      continue;
    }
    // This slot is still invisible to Find, so plain writes suffice. The gone flag is left at the
    // zero it was mapped with.
    Module& module = modules_[count];
    module.bias = object.bias;
    module.start = object.start;
    module.end = object.end;
    module.firstSymbol = 0;
    module.symbolCount = 0;
    CopyName(module.name, sizeof module.name,
             object.path[0] == '\0' ? programName_ : BaseName(object.path));
    // The path must equal the loader's name for the object exactly; otherwise it is recorded
    // without symbols.
    module.plugin = std::find(pluginPaths.begin(), pluginPaths.end(),
                              object.path) != pluginPaths.end();
    if (module.plugin && !ReadSymbols(object, module)) {
      refusals.symbolTables.push_back(object.path);
    }
    live_.insert(at, key);
    // Must come last: the release pairs with the acquire in Find, so a handler that sees the new
    // count also sees the entry, its symbols and their names.
    count_.store(++count, std::memory_order_release);
  }
  return refusals;
}

// Marks the entries whose objects are no longer mapped, one lookup per
// object in the sorted keys of the live entries.
void ModuleMap::MarkGone(const std::vector<Mapped>& mapped) {
  seen_.clear();
  std::size_t found = 0;
  for (const Mapped& object : mapped) {
    // Each live key is unique, so a match for every one of them means nothing has gone and the
    // scan of the table can be skipped.
    if (std::binary_search(live_.begin(), live_.end(), object.key())) ++found;
  }
  const std::size_t known = count_.load(std::memory_order_relaxed);
  if (found != live_.size()) {  // some entries' objects are gone
    std::vector<Key> now;
    now.reserve(mapped.size());
    for (const Mapped& object : mapped) now.push_back(object.key());
    std::sort(now.begin(), now.end());
    for (std::size_t i = 0; i < known; ++i) {
      Module& module = modules_[i];
      if (module.gone.load(std::memory_order_relaxed)) continue;
      const Key key{module.bias, module.start, module.end};
      if (std::binary_search(now.begin(), now.end(), key)) continue;
      module.gone.store(true, std::memory_order_release);
      // live_ holds the key of each entry not marked gone, so the search lands on exactly this
      // one.
      live_.erase(std::lower_bound(live_.begin(), live_.end(), key));
    }
  }
}

ModuleMap::Place ModuleMap::Find(uintptr_t address) const {
  Place place;
  // Newest first: an address reused after an unmapping is the new object's.
  for (std::size_t i = count_.load(std::memory_order_acquire); i-- > 0;) {
    const Module& module = modules_[i];
    if (address < module.start || address >= module.end ||
        module.gone.load(std::memory_order_acquire)) {
      continue;
    }
    place.module = module.name;
    place.plugin = module.plugin;
    // Measured from the bias rather than from start, so it matches the addresses in the object's
    // own file.
    place.moduleOffset = address - module.bias;
    const Symbol* first = symbols_ + module.firstSymbol;
    const Symbol* last = first + module.symbolCount;
    // Finds the first symbol starting after the address; the one before it is the only candidate.
    // For a symbol at 0x1130 of size 0x20, address 0x1139 gives offset 0x9, while 0x1150 gets no
    // symbol.
    const Symbol* after = std::upper_bound(
        first, last, address,
        [](uintptr_t a, const Symbol& s) { return a < s.start; });
    if (after != first) {
      const Symbol& s = *(after - 1);
      // A symbol of size 0 still matches its own first byte.
      if (address - s.start < std::max<uint32_t>(s.size, 1)) {
        place.symbol = names_ + s.name;
        place.symbolOffset = address - s.start;
      }
    }
    return place;
  }
  return place;
}

}  // namespace vz

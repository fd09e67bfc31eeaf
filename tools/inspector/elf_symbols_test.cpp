/*
 * Tests FindFunction against real binaries and damaged files. The first two tests take a live
 * function address, get the load base from dladdr, and expect the name plus the few bytes added to
 * the address. The last one writes broken variants of a plugin into a temporary directory and
 * expects each lookup to return false.
 */
#include "tools/inspector/elf_symbols.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace inspector {
namespace {

// Static: only the executable's own symbol table knows it.
__attribute__((noinline)) static int HiddenHelper(int x) { return x * 3 + 1; }

std::string Slurp(const std::string& path) {
  // A file that cannot be opened gives an empty string, which the size assertion in the test below
  // catches.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ElfSymbols : public ::testing::Test {
 protected:
  ElfSymbols() {
    // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char name[] = "/tmp/vz-elf-XXXXXX";
    dir_ = mkdtemp(name);
  }
  ~ElfSymbols() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
};

TEST_F(ElfSymbols, NamesAStaticFunctionAndTheOffsetIntoIt) {
  Dl_info self{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&HiddenHelper), &self), 0);
  ASSERT_EQ(HiddenHelper(1), 4);
  // Two bytes into the function, so that the offset is tested as well as the name.
  const auto at = reinterpret_cast<uintptr_t>(&HiddenHelper) + 2;
  FunctionAt found;
  ASSERT_TRUE(FindFunction("/proc/self/exe",
                           reinterpret_cast<uintptr_t>(self.dli_fbase), at,
                           found));
  EXPECT_NE(found.name.find("HiddenHelper"), std::string::npos) << found.name;
  EXPECT_EQ(found.offset, 2u);
}

TEST_F(ElfSymbols, NamesAnExportedFunctionOfAPlugin) {
  const std::string plugin =
      std::string(VZ_TEST_FAULTY_PLUGINS_DIR) + "/fault_crash_in_worker.so";
  void* handle = dlopen(plugin.c_str(), RTLD_NOW);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* ioctl = dlsym(handle, "IOCTL");
  Dl_info object{};
  ASSERT_NE(dladdr(ioctl, &object), 0);
  FunctionAt found;
  EXPECT_TRUE(FindFunction(plugin,
                           reinterpret_cast<uintptr_t>(object.dli_fbase),
                           reinterpret_cast<uintptr_t>(ioctl) + 5, found));
  EXPECT_EQ(found.name, "IOCTL");
  EXPECT_EQ(found.offset, 5u);
  dlclose(handle);
}

// The file is the plugin's, which may be anything: a bad one names nothing
// and reads nothing out of bounds.
TEST_F(ElfSymbols, ABrokenFileNamesNothing) {
  const std::string plugin = Slurp(std::string(VZ_TEST_FAULTY_PLUGINS_DIR) +
                                   "/fault_crash_in_worker.so");
  ASSERT_GT(plugin.size(), 4096u);
  std::string hugeOffsets = plugin;
  // e_shoff and e_phoff of a 64-bit header, far past the end.
  for (std::size_t i = 0x20; i < 0x30; ++i) hugeOffsets[i] = '\x7f';
  std::string wrongEntrySize = plugin;
  // Makes the entry size 1 instead of 64, which FindIn refuses before it reads a section.
  wrongEntrySize[0x3A] = 1;  // e_shentsize
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string files[] = {
      Write("empty.so", ""),
      Write("magic.so",
            "\x7f"
            "ELF"),
      Write("text.so", std::string(5000, 'x')),
      Write("head.so", plugin.substr(0, 64)),
      Write("half.so", plugin.substr(0, plugin.size() / 2)),
      Write("offsets.so", hugeOffsets),
      Write("entries.so", wrongEntrySize),
      dir_,
      fifo,
      dir_ + "/missing.so",
  };
  // The directory and the FIFO are refused as not regular files; the FIFO would also hang the test
  // if the open could block.
  for (const std::string& file : files) {
    FunctionAt found;
    EXPECT_FALSE(FindFunction(file, 0x1000, 0x1100, found)) << file;
  }
}

}  // namespace
}  // namespace inspector

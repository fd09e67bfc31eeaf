// The table a crash report reads addresses in, on a real plugin mapped and
// unmapped by the dynamic loader.
#include "crash/module_map.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace vz;

namespace {

const std::string kPlugin =
    std::string(VZ_TEST_CRASH_PLUGINS_DIR) + "/crash_worker.so";

uintptr_t AddressOf(void* handle, const char* symbol) {
  return reinterpret_cast<uintptr_t>(dlsym(handle, symbol));
}

TEST(ModuleMapTest, NamesPluginFunctionsAndForgetsUnmappedPlugins) {
  ModuleMap map("the-program");
  map.Refresh({});
  EXPECT_STREQ(map.Find(reinterpret_cast<uintptr_t>(&AddressOf)).module,
               "the-program");
  // The C library's abort, or a sanitizer's in its place.
  Dl_info library{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::abort), &library), 0);
  const std::string libraryName =
      std::string(library.dli_fname)
          .substr(std::string(library.dli_fname).rfind('/') + 1);
  const ModuleMap::Place libc =
      map.Find(reinterpret_cast<uintptr_t>(&std::abort));
  EXPECT_EQ(libc.module, libraryName);
  EXPECT_FALSE(libc.plugin);
  EXPECT_EQ(libc.symbol, nullptr);  // only plugins' symbols are read

  void* handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const uintptr_t crash = AddressOf(handle, "CrashInWorker");
  EXPECT_EQ(map.Find(crash).module, nullptr);  // not yet recorded
  const ModuleMap::Refusals refusals = map.Refresh({kPlugin});
  EXPECT_EQ(refusals.modules, 0u);
  EXPECT_TRUE(refusals.symbolTables.empty());

  struct Case {
    const char* symbol;
    uintptr_t offset;
  } cases[] = {{"CrashInWorker", 0},
               {"CrashInWorker", 3},
               {"IOCTL", 0},
               {"Load", 1},
               {"OverflowInWorker", 0}};
  for (const Case& c : cases) {
    const ModuleMap::Place place =
        map.Find(AddressOf(handle, c.symbol) + c.offset);
    EXPECT_STREQ(place.module, "crash_worker.so") << c.symbol;
    EXPECT_TRUE(place.plugin);
    EXPECT_STREQ(place.symbol, c.symbol);
    EXPECT_EQ(place.symbolOffset, c.offset) << c.symbol;
  }
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(crash), &info), 0);
  EXPECT_EQ(map.Find(crash).moduleOffset,
            crash - reinterpret_cast<uintptr_t>(info.dli_fbase));

  // Nothing mapped since: nothing recorded twice.
  const std::size_t recorded = map.modules();
  EXPECT_EQ(map.Refresh({kPlugin}).modules, 0u);
  EXPECT_EQ(map.modules(), recorded);
  ASSERT_EQ(dlclose(handle), 0);
  map.Refresh({kPlugin});
  EXPECT_EQ(map.Find(crash).module, nullptr);
  EXPECT_EQ(map.modules(), recorded);  // marked gone, not dropped

  // Mapped again: a new entry, its symbols read again.
  handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  map.Refresh({kPlugin});
  EXPECT_STREQ(map.Find(AddressOf(handle, "CrashInWorker")).symbol,
               "CrashInWorker");
  dlclose(handle);
}

}  // namespace

/*
 * Checks the name table through a helper that turns the fixed-size copy into a string, first on
 * one thread, then with a writer and three readers sharing one table.
 */
#include "log/module_names.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace vz;

namespace {

std::string Shown(const ModuleNames& names, uint32_t module) {
  char out[ModuleNames::kShownLength + 1];
  names.CopyShownName(module, out);
  return out;
}

TEST(ModuleNames, UnknownModuleShowsQuestionMarkAndStaysUnknown) {
  ModuleNames names;
  EXPECT_EQ(Shown(names, 0x80000000u), "?");
  // The lookup above must not have added an entry, as operator[] on the map would.
  EXPECT_FALSE(names.Contains(0x80000000u));
}

TEST(ModuleNames, ShownNameIsCutToSixCharacters) {
  ModuleNames names;
  names.Set(1, "core");
  names.Set(2, "longpluginname");
  // Exactly six bytes: the name fills the buffer up to the terminator at index 6.
  names.Set(3, "sixsix");
  EXPECT_EQ(Shown(names, 1), "core");
  EXPECT_EQ(Shown(names, 2), "longpl");
  EXPECT_EQ(Shown(names, 3), "sixsix");
}

TEST(ModuleNames, InsertKeepsTheFirstNameSetReplaces) {
  ModuleNames names;
  EXPECT_TRUE(names.Insert(5, "first"));
  EXPECT_FALSE(names.Insert(5, "second"));
  EXPECT_EQ(Shown(names, 5), "first");
  names.Set(5, "third");
  EXPECT_EQ(Shown(names, 5), "third");
}

// Plugin threads look names up while the main thread inserts later ones.
TEST(ModuleNames, LookupsDuringInsertions) {
  ModuleNames names;
  constexpr uint32_t kCount = 2000;
  std::thread writer([&] {
    for (uint32_t id = 1; id <= kCount; ++id) {
      names.Insert(id, "plugin" + std::to_string(id));
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (uint32_t id = 1; id <= kCount; ++id) {
        std::string shown = Shown(names, id);
        // A reader may run ahead of the writer, so "?" is right too; "plugin1" and "plugin2000"
        // are both cut to "plugin".
        EXPECT_TRUE(shown == "?" || shown == "plugin") << shown;
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(Shown(names, kCount), "plugin");
}

}  // namespace

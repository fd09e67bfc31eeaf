/*
 * Checks that a PluginList keeps its records in the expected order, and that visits and lookups by
 * plugin number follow that order. Record builds an entry, and Names flattens a list through
 * ForEach so that a whole order can be compared at once. Each test takes the main thread role
 * before it changes its list.
 */
#include "abi/plugin_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vz;

namespace {

PLUGININFO Record(const char* name, uint32_t closeKey) {
  PLUGININFO plugin;
  plugin.fileName = name;
  // SortForClose compares this mask, larger values first.
  plugin.info.subscriptionMasks[5] = closeKey;
  return plugin;
}

std::vector<std::string> Names(PluginList& list) {
  std::vector<std::string> names;
  list.ForEach([&](const PLUGININFO& plugin) {
    names.push_back(plugin.fileName);
    // True keeps ForEach going, so every name is collected.
    return true;
  });
  return names;
}

TEST(PluginList, SortForCloseIsDescendingUnsignedAndStable) {
  ScopedThreadRole main(mainThreadRole);  // the list's one writer
  PluginList list;
  list.Append(Record("one", 1));
  // Read as a signed 32-bit value this would be negative and sort last.
  list.Append(Record("top", 0x80000000));
  list.Append(Record("five-a", 5));
  list.Append(Record("zero", 0));
  list.Append(Record("five-b", 5));
  list.InsertAtHead(Record("head", 2));
  ASSERT_EQ(Names(list),
            (std::vector<std::string>{"head", "one", "top", "five-a", "zero",
                                      "five-b"}));
  list.SortForClose();
  // Equal keys keep their list order, so five-a stays ahead of five-b.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"top", "five-a", "five-b",
                                                   "head", "one", "zero"}));
}

TEST(PluginList, ForEachStopsWhenTheVisitorSaysSo) {
  ScopedThreadRole main(mainThreadRole);  // the list's one writer
  PluginList list;
  list.Append(Record("a", 0));
  list.Append(Record("b", 0));
  int visited = 0;
  // The first visit raises the count to 1, and 1 < 1 is false, so b is not visited.
  list.ForEach([&](const PLUGININFO&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
}

// The addressee of a packet is the first plugin with its number in list
// order, through every change of the list.
TEST(PluginList, TheFirstWithANumberFollowsTheListOrder) {
  auto record = [](const char* name, uint32_t id, uint32_t closeKey) {
    PLUGININFO plugin = Record(name, closeKey);
    plugin.info.pluginId = id;
    return plugin;
  };
  auto first = [](const PluginList& list, uint32_t number) {
    std::string name = "none";
    list.VisitFirstWithNumber(
        number, [&](const PLUGININFO& plugin) { name = plugin.fileName; });
    return name;
  };
  ScopedThreadRole main(mainThreadRole);  // the list's one writer
  PluginList list;
  EXPECT_EQ(first(list, 0x011), "none");
  // 0x00110000 >> 16 is 0x011; a and b share that number and differ only in the low 16 bits.
  list.Append(record("a", 0x00110000, 1));
  list.Append(record("b", 0x00110001, 9));
  list.Append(record("c", 0x0FFF0000, 0));
  EXPECT_EQ(first(list, 0x011), "a");
  EXPECT_EQ(first(list, 0xFFF), "c");
  EXPECT_EQ(first(list, 0x012), "none");
  // Numbers end at 0xFFF, so no record can match.
  EXPECT_EQ(first(list, 0x1000), "none");
  list.InsertAtHead(record("head", 0x00110002, 5));
  EXPECT_EQ(first(list, 0x011), "head");
  list.SortForClose();  // b (9), head (5), a (1), c (0)
  EXPECT_EQ(first(list, 0x011), "b");
  EXPECT_EQ(first(list, 0xFFF), "c");
  list.Clear();
  EXPECT_EQ(first(list, 0x011), "none");
}

}  // namespace

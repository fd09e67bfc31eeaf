/*
 * These tests feed hand-built XML reports to a ModuleNames object through Learn and check what
 * NameOf then answers for given module numbers. One helper writes a single plugin entry, the other
 * wraps such entries in a full document around the core's module. The first test follows names
 * from attribute text to their final form; the second learns one name and shows that unsuitable
 * documents leave it alone until a valid report comes.
 */
#include "module_names.h"

#include <gtest/gtest.h>

#include <string>

namespace vzmqtt {
namespace {

// The core's report as it publishes it: compact, attribute values escaped by
// the XML library.
std::string Report(const std::string& plugins, const std::string& failed = "") {
  return "<?xml ?><kDVR Delta=\"0\"><Modules TotalLoadTimeMs=\"0\" "
         "TotalOpenTimeMs=\"0\"><Module ID=\"-2147483648\" Name=\"Core\" "
         "Version=\"1.0\"><Plugin ID=\"-2147483648\" Filename=\"vuzozor\" "
         "Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"0\" />" +
         plugins + failed + "</Module></Modules></kDVR>";
}

std::string Plugin(uint32_t id, const std::string& file) {
  // The document holds IDs as signed decimals, so a number with the top bit set turns negative:
  // 0x80500000 is written as -2142240768.
  return "<Plugin ID=\"" + std::to_string(static_cast<int32_t>(id)) +
         "\" Filename=\"" + file + "\" Opened=\"1\" OpenCode=\"0\" />";
}

TEST(BridgeModuleNames, TheReportIsReadAsXml) {
  ModuleNames names;
  EXPECT_FALSE(names.known());
  EXPECT_EQ(names.NameOf(0x80000000u), "core");
  // A number that no report has named comes back as 0x and eight hex digits.
  EXPECT_EQ(names.NameOf(0x00100000u), "0x00100000");
  names.Learn(Report(Plugin(0x00100000u, "HeartBeat.so") +
                         Plugin(0x00200000u, "a&amp;b&quot;c.so") +
                         Plugin(0x00300000u, "v\xff.so") +
                         Plugin(0x00400000u, "esc&#x1B;[32m.so") +
                         Plugin(0x80500000u, "High.so") +
                         Plugin(0x00600000u, "a+b/c.so") +
                         // As the library prints a value that holds '"'.
                         "<Plugin ID=\"7340032\" Filename='q&quot;&amp;.so' />",
                     // A file that did not open: numbered, never a plugin's.
                     Plugin(1, "broken.so") +
                         "<Plugin ID=\"1048576\" Filename=\"late.so\" />"));
  EXPECT_TRUE(names.known());
  // late.so in the report repeats 1048576, which is 0x00100000, yet the earlier entry's name must
  // stand.
  EXPECT_EQ(names.NameOf(0x00100000u), "heartbeat");
  EXPECT_EQ(names.NameOf(0x00200000u), "a&b\"c");
  EXPECT_EQ(names.NameOf(0x00300000u), "v%FF");
  EXPECT_EQ(names.NameOf(0x00400000u), "esc%1B[32m");
  EXPECT_EQ(names.NameOf(0x80500000u), "high");
  EXPECT_EQ(names.NameOf(0x00600000u), "a%2Bb%2Fc");
  EXPECT_EQ(names.NameOf(0x00700000u), "q\"&");
  EXPECT_EQ(names.NameOf(0x80000000u), "core");
}

TEST(BridgeModuleNames, OtherDocumentsChangeNothing) {
  ModuleNames names;
  names.Learn(Report(Plugin(0x00100000u, "heartbeat.so")));
  // The text cut at 300 bytes still holds the whole forged entry and breaks inside the closing
  // Module tag, so a partial parse must not be taken. The cut at 240 falls within the ID and ends
  // on a lone UTF-8 lead byte.
  const std::string kOthers[] = {
      "<?xml ?><kDVR><Memory ID=\"-2147483648\" Throttling=\"1\" /></kDVR>",
      // The text of a report, but not its shape.
      "<kDVR><Status Note=\"&lt;Modules&gt;&lt;Plugin ID=&quot;1048576&quot; "
      "Filename=&quot;forged.so&quot;\" /></kDVR>",
      "<!-- <Modules><Plugin ID=\"1048576\" Filename=\"forged.so\"/> -->"
      "<kDVR/>",
      "<kDVR><Modules><Module ID=\"7\" Name=\"Core\"><Plugin ID=\"1048576\" "
      "Filename=\"forged.so\"/></Module></Modules></kDVR>",
      "<Other><Modules><Module ID=\"-2147483648\"><Plugin ID=\"1048576\" "
      "Filename=\"forged.so\"/></Module></Modules></Other>",
      Report(Plugin(0x00100000u, "forged.so")).substr(0, 300),  // cut short
      Report(Plugin(0x00100000u, "forged\xf0")).substr(0, 240) + "\xf0",
      std::string(20, '<') + "kDVR>",
  };
  for (const std::string& other : kOthers) {
    names.Learn(other);
    EXPECT_EQ(names.NameOf(0x00100000u), "heartbeat") << other;
  }
  // A later report replaces the names.
  names.Learn(Report(Plugin(0x00100000u, "renamed.so")));
  EXPECT_EQ(names.NameOf(0x00100000u), "renamed");
}

}  // namespace
}  // namespace vzmqtt

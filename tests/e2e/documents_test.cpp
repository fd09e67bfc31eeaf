// Files the core writes and documents it publishes, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>

#include "base/version.h"
#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// The data blocks a probe received, in order, from lines "<prefix> <hex>".
std::vector<std::string> Received(const CoreSandbox& sandbox,
                                  const std::string& probe,
                                  const std::string& prefix) {
  std::vector<std::string> blocks;
  for (const std::string& line :
       LinesStarting(ProbeLog(sandbox, probe), prefix + " ")) {
    // Skips the prefix and the space after it: for "Ioctl-data" the hex starts at offset 11.
    blocks.push_back(FromHex(line.substr(prefix.size() + 1)));
  }
  return blocks;
}

// Runs the core until it has started, then stops it.
std::string RunOnce(CoreSandbox& sandbox, bool pipe = false,
                    const std::string* identity = nullptr) {
  // On a terminal, because the start is recognised by a line the core logs to its console.
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = pipe});
  if (identity != nullptr) {
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_TRUE(
        SendToCore(core.supervisor(), SupervisorPacket(7, 0, *identity)));
  }
  EXPECT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  EXPECT_EQ(core.Stop(), 0);
  return core.Output();
}

// The core's ID is 0x80000000 printed as a signed 32-bit number. Its times and its code are fixed
// at 0, so the line can be compared as a whole.
const char kCorePlugin[] =
    "            <Plugin ID=\"-2147483648\" Filename=\"vuzozor\" Opened=\"1\" "
    "LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"0\" />\n";

// Compares the whole file, so an added attribute or a change of indentation fails here; the
// version comes from the build's own header.
TEST(PluginReport, WithoutPluginsListsTheCoreAlone) {
  CoreSandbox sandbox;
  RunOnce(sandbox);
  EXPECT_EQ(
      sandbox.ReadFile(sandbox.workDir() + "/plugins.xml"),
      std::string("<?xml ?>\n"
                  "<kDVR Delta=\"0\">\n"
                  "    <Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">\n"
                  "        <Module ID=\"-2147483648\" Name=\"Core\" "
                  "Version=\"" VZ_VERSION_TEXT "\">\n") +
          kCorePlugin +
          "        </Module>\n"
          "    </Modules>\n"
          "</kDVR>\n");
  struct stat status {};
  ASSERT_EQ(stat((sandbox.workDir() + "/plugins.xml").c_str(), &status), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Two probes load, one of them returning -5 from Open, and two files that are no libraries fail
// to. The probes must appear by descending ID (0x60000 is 393216, 0x10000 is 65536), the failed
// files by ascending name.
TEST(PluginReport, ListsPluginsInOrderAndFailedFilesByName) {
  CoreSandbox sandbox;
  sandbox.AddProbe("late.so", "id 0x60000\n");
  sandbox.AddProbe("early.so", "id 0x10000\nresult Open -5 0\n");
  sandbox.WriteFile(sandbox.pluginsDir() + "/b.so", "not a library");
  // Written after b.so yet expected as number 1, which shows that the numbers do not follow the
  // order of creation.
  sandbox.WriteFile(sandbox.pluginsDir() + "/a.so", "not a library");
  const std::string identity(
      "rodere\0"
      "2.5",
      10);
  RunOnce(sandbox, true, &identity);
  const std::string report =
      sandbox.ReadFile(sandbox.workDir() + "/plugins.xml");

  // A missing text gives npos, the largest value, so an EXPECT_LT with it on the right would pass.
  // That is why the texts compared for order are also checked for presence.
  auto at = [&](const std::string& text) { return report.find(text); };
  // The core's own entry, then 0x60000 although it loaded last, then the rest.
  ASSERT_NE(at(kCorePlugin), std::string::npos) << report;
  ASSERT_NE(at("<Plugin ID=\"393216\" Filename=\"late.so\""),
            std::string::npos);
  ASSERT_NE(at("<Plugin ID=\"65536\" Filename=\"early.so\""),
            std::string::npos);
  EXPECT_LT(at(kCorePlugin), at("late.so"));
  EXPECT_LT(at("late.so"), at("early.so"));
  // Load and open times are whatever the machine took; the code is -5.
  const std::string early = report.substr(at("Filename=\"early.so\""));
  EXPECT_EQ(early.find("Opened=\"1\" LoadTimeMs=\""), early.find("Opened"));
  // The line break ends the element, so the -5 must be early.so's own and not a later plugin's.
  EXPECT_LT(early.find("OpenCode=\"-5\" />"), early.find("\n"));
  EXPECT_NE(
      at("<Library Name=\"rodere\" Filename=\"rodere\" Version=\"2.5\" />"),
      std::string::npos);
  EXPECT_NE(
      at("<Plugin ID=\"1\" Filename=\"a.so\" Opened=\"1\" LoadTimeMs=\"0\" "
         "OpenTimeMs=\"0\" OpenCode=\"79\" />"),
      std::string::npos);
  EXPECT_NE(at("<Plugin ID=\"2\" Filename=\"b.so\""), std::string::npos);
  EXPECT_LT(at("<Library"), at("<Plugin ID=\"1\""));
  // A failed file also gets a module of its own after the core's, under the same number as its
  // plugin entry.
  EXPECT_NE(at("        </Module>\n        <Module ID=\"1\" Name=\"a.so\" "
               "Version=\""),
            std::string::npos);
  EXPECT_NE(at("<Module ID=\"2\" Name=\"b.so\" Version=\""), std::string::npos);
  // This is the dynamic loader's message for a file smaller than an ELF header. "not a library"
  // has 13 bytes; a much longer text would bring a different message.
  EXPECT_NE(at("a.so: file too short"), std::string::npos);
}

// The payload is split at its NULs: the first part becomes Filename, the second Version, and a
// third is ignored. The first part may be empty, but without a second part no Library element is
// written.
TEST(PluginReport, CarriesTheSupervisorIdentityAsReceived) {
  struct Case {
    std::string payload;
    std::string library;  // empty: no Library element
  } cases[] = {
      {std::string("a\0b", 3), "Filename=\"a\" Version=\"b\""},
      {std::string("a\0b\0c", 5), "Filename=\"a\" Version=\"b\""},
      {std::string("\0b", 2), "Filename=\"\" Version=\"b\""},
      {"a", ""},
      {std::string("a\0", 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    // A new sandbox for each case, so that plugins.xml cannot be left over from the one before.
    CoreSandbox sandbox;
    RunOnce(sandbox, true, &c.payload);
    const std::string report =
        sandbox.ReadFile(sandbox.workDir() + "/plugins.xml");
    if (c.library.empty()) {
      EXPECT_EQ(report.find("<Library"), std::string::npos) << report;
    } else {
      // Name stays "rodere" whatever the payload says; the received name goes into Filename.
      EXPECT_NE(report.find("<Library Name=\"rodere\" " + c.library + " />"),
                std::string::npos)
          << report;
    }
  }
}

// The probe must receive the same report that is written to plugins.xml, in its compact form, as
// the first document in its log.
TEST(PluginReport, IsPublishedAsAConfigurationDocument) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so", "id 0x10000\n");
  RunOnce(sandbox);
  std::vector<std::string> documents =
      Received(sandbox, "probe.so", "Ioctl-data");
  ASSERT_FALSE(documents.empty());
  const std::string file = sandbox.ReadFile(sandbox.workDir() + "/plugins.xml");
  std::string compact;
  for (char c : file) {
    if (c != '\n') compact += c;
  }
  // The compact print drops the line breaks and the indentation.
  std::string expected;
  // Drops runs of four spaces: i += 3 and the loop's own step pass over one run, so an indentation
  // of eight goes in two rounds. The single spaces between attributes stay.
  for (std::size_t i = 0; i < compact.size(); ++i) {
    if (compact.compare(i, 4, "    ") == 0) {
      i += 3;
      continue;
    }
    expected += compact[i];
  }
  EXPECT_EQ(documents[0], expected);
}

TEST(MemoryStatus, FirstTickPublishesNotThrottling) {
  CoreSandbox sandbox;
  // Kind 3 with the document class 0x1000010 (match value 0x2000010).
  sandbox.AddProbe("watcher.so", "id 0x10000\nevents 1\nmask 3 0x02000010\n");
  // Taken before the core starts and again once the document is seen, so the two whole-second
  // times enclose the stamp.
  const std::time_t before = std::time(nullptr);
  CoreProcess core(sandbox, {.terminal = true});
  std::vector<std::string> documents;
  // At most 1000 polls of 20 ms, about 20 seconds, and fewer as soon as a document arrives.
  for (int i = 0; i < 1000 && documents.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    documents = Received(sandbox, "watcher.so", "Write-data");
  }
  const std::time_t after = std::time(nullptr);
  // Published once, at the first tick, not at every tick.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(core.Stop(), 0);
  // Read again after the stop, so that a second document sent during the extra 500 ms would be
  // counted.
  documents = Received(sandbox, "watcher.so", "Write-data");
  ASSERT_EQ(documents.size(), 1u);
  const std::string prefix =
      "<?xml ?><kDVR><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"";
  // rfind with position 0 can match at the very start alone, which makes this a test for a prefix.
  ASSERT_EQ(documents[0].rfind(prefix, 0), 0u) << documents[0];
  // stol stops at the quote that closes the attribute, so the rest of the document need not be cut
  // off.
  const std::time_t stamp = std::stol(documents[0].substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // Nothing may follow the Time attribute but the closing tags, so the document holds a single
  // Memory element.
  EXPECT_EQ(documents[0].substr(documents[0].find("\" />")), "\" /></kDVR>");
}

}  // namespace
}  // namespace vz::vztest

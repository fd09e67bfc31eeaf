// product.xml and core.xml as the real core reads, rewrites and publishes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/version.h"
#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// Each case lays out input files in a fresh sandbox, lets the core start and stop once, and
// compares what it left behind with text built here. RunWith does the whole run and returns a
// SettingsRun, so the tests only inspect results gathered after the core has stopped. CoreXml
// gives the indented file the core saves, while SettingsDocument gives the one-line document it
// hands to plugins. Both are compared byte for byte, so a change in the core's formatting or
// attribute order must be matched in these two builders.
std::string CoreXml(int throttling) {
  return "<?xml ?>\n<kDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" "
         "Throttling=\"" +
         std::to_string(throttling) + "\" />\n</kDVR>\n";
}

// Product appears only in this published form and not in CoreXml, because family and version come
// from product.xml or the built-in defaults and are not saved to core.xml.
std::string SettingsDocument(int throttling, const std::string& family,
                             const std::string& version) {
  return "<?xml ?><kDVR Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"" +
         std::to_string(throttling) + "\" /><Product Family=\"" + family +
         "\" Version=\"" + version + "\" /></kDVR>";
}

struct SettingsRun {
  std::string output;
  // The file's text after the run, as the core left it, which may differ from the text the case
  // supplied.
  std::string coreXml;
  std::vector<std::string> configurations;  // documents through IOCTL code 2
  bool memoryStatusSeen = false;
};

// Starts the core with the given files in its working directory and a probe
// that records configuration updates and memory-status documents.
SettingsRun RunWith(
    const std::vector<std::pair<std::string, std::string>>& files) {
  CoreSandbox sandbox;
  // The files and the probe must be in place before CoreProcess is constructed, since the core
  // reads its settings and loads plugins while starting.
  for (const auto& [name, text] : files) {
    sandbox.WriteFile(sandbox.workDir() + "/" + name, text);
  }
  sandbox.AddProbe("probe.so", "id 0x10000\nevents 1\nmask 3 0x02000010\n");
  CoreProcess core(sandbox, {.terminal = true});
  // EXPECT rather than ASSERT, because a gtest ASSERT can't be used in a function that returns a
  // value. A failed start is recorded and the run carries on to return its results.
  EXPECT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  // Long enough for the first monitor tick.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(core.Stop(), 0);

  SettingsRun run;
  run.output = core.Output();
  run.coreXml = sandbox.ReadFile(sandbox.workDir() + "/core.xml");
  run.configurations = SettingsDocuments(sandbox, "probe.so");
  run.memoryStatusSeen =
      !LinesStarting(ProbeLog(sandbox, "probe.so"), "Write-data ").empty();
  // Checked after every run, so a case that supplies core.xml.bak itself also proves that the core
  // used the backup up.
  for (const char* leftover :
       {"core.xml.bak", "core.xml.pending", "product.xml.bak"}) {
    EXPECT_FALSE(std::filesystem::exists(sandbox.workDir() + "/" + leftover))
        << leftover;
  }
  return run;
}

TEST(Settings, DefaultsWithoutFiles) {
  SettingsRun run = RunWith({});
  EXPECT_EQ(run.coreXml, CoreXml(1));
  // ASSERT guards the index below, and the count also requires that the settings are published
  // exactly once per run.
  ASSERT_EQ(run.configurations.size(), 1u);
  EXPECT_EQ(run.configurations[0],
            SettingsDocument(1, "Trellane", VZ_VERSION_TEXT));
  EXPECT_TRUE(run.memoryStatusSeen);
}

TEST(Settings, ProductFileNamesFamilyAndVersion) {
  // The values fall back one at a time: a Product without Version keeps family Orca and takes the
  // built-in version. The first Product wins even when its Family is empty, so "second" is not
  // used.
  struct Case {
    std::string product;
    std::string family;
    std::string version;
  } cases[] = {
      {"<Box><Product Family=\"Orca\" Version=\"7.1\" /></Box>", "Orca", "7.1"},
      {"<Box><Product Family=\"Orca\" /></Box>", "Orca", VZ_VERSION_TEXT},
      {"<Box><Product Family=\"\" /><Product Family=\"second\" /></Box>", "",
       VZ_VERSION_TEXT},
      // Not a direct child of the root: not found.
      {"<Box><Inner><Product Family=\"Orca\" /></Inner></Box>", "Trellane",
       VZ_VERSION_TEXT},
      {"not xml", "Trellane", VZ_VERSION_TEXT},
      {"", "Trellane", VZ_VERSION_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    SettingsRun run = RunWith({{"product.xml", c.product}});
    ASSERT_EQ(run.configurations.size(), 1u);
    EXPECT_EQ(run.configurations[0], SettingsDocument(1, c.family, c.version));
    // The start line reports the version from product.xml, so the first case expects 7.1 here and
    // not the build's own version.
    EXPECT_NE(run.output.find("successfully started core version " + c.version),
              std::string::npos);
  }
}

// Only "0" turns the switch off in these cases; "2" and "off" both end as 1. The root element's
// name doesn't matter, since <Other> still yields 0, but the child must be called Memory.
TEST(Settings, CoreFileSetsTheThrottlingSwitch) {
  struct Case {
    std::string core;
    int throttling;
  } cases[] = {
      {"<kDVR><Memory Throttling=\"0\" /></kDVR>", 0},
      {"<kDVR><Memory Throttling=\"2\" /></kDVR>", 1},
      {"<kDVR><Memory Throttling=\"off\" /></kDVR>", 1},
      {"<Other><Memory Throttling=\"0\" /></Other>", 0},
      {"<kDVR><Other Throttling=\"0\" /></kDVR>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core);
    SettingsRun run = RunWith({{"core.xml", c.core}});
    EXPECT_EQ(run.coreXml, CoreXml(c.throttling));
    ASSERT_EQ(run.configurations.size(), 1u);
    EXPECT_EQ(run.configurations[0],
              SettingsDocument(c.throttling, "Trellane", VZ_VERSION_TEXT));
    // No memory-status document at all while throttling is switched off.
    EXPECT_EQ(run.memoryStatusSeen, c.throttling == 1);
  }
}

TEST(Settings, BackupTakesThePlaceOfAMissingFile) {
  SettingsRun run =
      RunWith({{"core.xml.bak", "<kDVR><Memory Throttling=\"0\" /></kDVR>"}});
  EXPECT_EQ(run.coreXml, CoreXml(0));
}

TEST(Settings, ADeeplyNestedFileIsRefusedAndTheCoreStarts) {
  std::string deep;
  constexpr int kLevels = 1000000;
  // Each level takes 7 bytes, 3 for the opening tag and 4 for the closing one, so the text is
  // built without reallocating.
  deep.reserve(kLevels * 7 + 64);
  for (int i = 0; i < kLevels; ++i) deep += "<a>";
  for (int i = 0; i < kLevels; ++i) deep += "</a>";
  SettingsRun run = RunWith({{"product.xml", deep}, {"core.xml", deep}});
  // Throttling 1 and family Trellane are the defaults, so neither file contributed anything and
  // core.xml was replaced by a freshly written one.
  EXPECT_EQ(run.coreXml, CoreXml(1));
  ASSERT_EQ(run.configurations.size(), 1u);
  EXPECT_EQ(run.configurations[0],
            SettingsDocument(1, "Trellane", VZ_VERSION_TEXT));
}

// core.xml's Statistics element: its interval is kept within its bounds and
// written back with the value in force; a core.xml without one is written
// back byte for byte as before.
TEST(Settings, StatisticsIntervalIsWrittenBackOnlyWhenCoreFileHasIt) {
  const std::string refusal =
      "is not a number of milliseconds from 1000 to 3600000; 10000 applies";
  // Both bounds are accepted and their outer neighbours, 999 and 3600001, are refused. An element
  // without the attribute gets 10000 silently, as refused is false there.
  struct Case {
    std::string statistics;  // the element in core.xml, or none
    std::string written;     // its line in the rewritten core.xml, or none
    bool refused;
  } cases[] = {
      {"", "", false},
      {"<Statistics IntervalMs=\"2500\"/>", "2500", false},
      {"<Statistics IntervalMs=\"1000\"/>", "1000", false},
      {"<Statistics IntervalMs=\"3600000\"/>", "3600000", false},
      {"<Statistics/>", "10000", false},
      {"<Statistics IntervalMs=\"999\"/>", "10000", true},
      {"<Statistics IntervalMs=\"3600001\"/>", "10000", true},
      {"<Statistics IntervalMs=\"5s\"/>", "10000", true},
      {"<Statistics IntervalMs=\"99999999999999999999\"/>", "10000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statistics);
    const std::string before = CoreXml(1);
    const std::string file =
        c.statistics.empty() ? before
                             : "<kDVR Delta=\"0\"><Memory ID=\"-2147483648\" "
                               "Throttling=\"1\"/>" +
                                   c.statistics + "</kDVR>";
    SettingsRun run = RunWith({{"core.xml", file}});
    const std::string line =
        c.written.empty()
            ? ""
            : "    <Statistics IntervalMs=\"" + c.written + "\" />\n";
    // The last 8 characters of CoreXml are the closing </kDVR> tag and its newline. Cutting them
    // off lets the Statistics line go in after Memory; with no such line the result equals the
    // input file again.
    EXPECT_EQ(run.coreXml,
              before.substr(0, before.size() - 8) + line + "</kDVR>\n");
    EXPECT_EQ(run.output.find(refusal) != std::string::npos, c.refused)
        << run.output;
    ASSERT_EQ(run.configurations.size(), 1u);
    // Plugins must see the value in force, not the one in the file: for 999 the published element
    // holds 10000. It has to stand directly before Product.
    EXPECT_EQ(
        run.configurations[0].find("<Statistics IntervalMs=\"" + c.written +
                                   "\" /><Product") != std::string::npos,
        !c.written.empty())
        << run.configurations[0];
  }
}

}  // namespace
}  // namespace vz::vztest

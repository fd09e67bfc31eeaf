// Settings and report files that cannot be read or written on a bad day, in
// the real core: core.xml that is there but cannot be opened now (the fault
// shim fails its open; or the descriptors run out) stays byte for byte and
// is not set aside; plugins.xml on a full disk keeps its last report.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/faults/fault_session.h"

namespace vz::vztest {
namespace {

namespace fs = std::filesystem;

// Not the core's own print, so that a rewrite shows; its switch is off.
const char kOperatorsCoreXml[] =
    "<kDVR>\n  <!-- the operator's -->\n  <Memory Throttling=\"0\" />\n"
    "</kDVR>\n";
const char kLevel50[] = "\x1b[33m";

class FaultRead : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.AddProbe("probe.so", "id 0x10000\n");
    sandbox_.WriteFile(Work("core.xml"), kOperatorsCoreXml);
  }

  std::string Work(const std::string& name) const {
    return sandbox_.workDir() + "/" + name;
  }

  CoreSandbox sandbox_;
};

TEST_F(FaultRead, ACoreFileThatCannotBeOpenedNowIsKeptAndNotRewritten) {
  for (const int error : {EMFILE, ENFILE, ENOMEM, EIO, EACCES}) {
    const std::string why = std::strerror(error);
    SCOPED_TRACE(why);
    fs::remove(sandbox_.pluginsDir() + "/probe.so.log");
    CoreProcess core(
        sandbox_, {.terminal = true,
                   .env = FaultShimEnv("core.xml", {"VZ_FAULT_READ_ERRNO=" +
                                                    std::to_string(error)})});
    ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait))
        << core.Output() << core.Errors();
    ASSERT_EQ(core.Stop(kLongWait), 0) << core.Errors();

    EXPECT_EQ(FileText(Work("core.xml")), std::string(kOperatorsCoreXml));
    EXPECT_FALSE(fs::exists(Work("core.xml.bad")));
    EXPECT_FALSE(fs::exists(Work("core.xml.bak")));
    EXPECT_FALSE(fs::exists(Work("core.xml.pending")));
    const auto lines = LinesWith(core.Output(), "core.xml");
    ASSERT_EQ(lines.size(), 1u) << core.Output();
    EXPECT_NE(lines[0].find(kLevel50), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("core.xml: Failed to open file: " + why +
                            "; left in place and not rewritten, the "
                            "defaults apply for this start"),
              std::string::npos)
        << lines[0];
    // The defaults for this start, not the unread switch.
    const std::vector<std::string> documents =
        SettingsDocuments(sandbox_, "probe.so");
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_NE(documents[0].find("Throttling=\"1\""), std::string::npos)
        << documents[0];
  }
}

// With eight descriptors the open of core.xml fails (EMFILE). Whatever the
// core does next, the operator's file stays. (The line is not looked for:
// with so few descriptors a sanitizer build's runtime reports errors of its
// own there and ends the process first.)
TEST_F(FaultRead, OutOfDescriptorsAtStartLeavesTheCoreFileAsItWas) {
  CoreProcess core(sandbox_, {.terminal = true,
                              .args = {"-c", "ulimit -n 8 && exec \"$0\"",
                                       sandbox_.binary()},
                              .binary = "/bin/sh"});
  if (core.WaitExit(kStepWait) < 0) core.Stop(kLongWait);
  EXPECT_EQ(FileText(Work("core.xml")), std::string(kOperatorsCoreXml))
      << core.Output() << core.Errors();
  EXPECT_FALSE(fs::exists(Work("core.xml.bad")));
}

// A full disk while plugins.xml is written: the last report stays whole, and
// one level-50 line gives the file and the reason.
TEST_F(FaultRead, AReportThatCannotBeWrittenKeepsTheLastOne) {
  const std::string last = "<kDVR><Modules /></kDVR>\n";
  sandbox_.WriteFile(Work("plugins.xml"), last);
  // The save's calls: open, then write of plugins.xml.pending.
  CoreProcess core(
      sandbox_,
      {.terminal = true,
       .env = FaultShimEnv(
           "plugins.xml", {"VZ_FAULT_AT=2",
                           "VZ_FAULT_ACTION=fail:" + std::to_string(ENOSPC)})});
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait))
      << core.Output() << core.Errors();
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Errors();
  EXPECT_EQ(FileText(Work("plugins.xml")), last);
  EXPECT_FALSE(fs::exists(Work("plugins.xml.pending")));
  const auto lines = LinesWith(core.Output(), "plugins.xml");
  ASSERT_EQ(lines.size(), 1u) << core.Output();
  EXPECT_NE(lines[0].find(kLevel50), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("plugins.xml: write error 28 (No space left on "
                          "device)"),
            std::string::npos)
      << lines[0];

  // Written whole at the next start.
  CoreProcess again(sandbox_, {.terminal = true});
  ASSERT_TRUE(again.WaitForOutput("successfully started", kLongWait));
  ASSERT_EQ(again.Stop(kLongWait), 0);
  const auto report = FileText(Work("plugins.xml"));
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->find("Filename=\"probe.so\""), std::string::npos)
      << *report;
  EXPECT_NE(report->find("</kDVR>"), std::string::npos) << *report;
}

}  // namespace
}  // namespace vz::vztest

// A core running as root and plugin files that other users can change: one
// that every user can write (or in a folder that every user can write) is
// refused and listed in plugins.xml with the reason; one writable by its
// group or owned by another user loads with a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The probe keeps a record of every call it gets.
bool Loaded(const CoreSandbox& sandbox, const std::string& name,
            bool protectedPlugin) {
  return !ProbeLog(sandbox, name, protectedPlugin).empty();
}

TEST(PluginTrust, FilesOtherUsersCanChangeAreRefusedOrWarnedAbout) {
  if (geteuid() != 0) GTEST_SKIP() << "the rule is for a core run as root";
  CoreSandbox sandbox;
  const std::string plugins = sandbox.pluginsDir();
  const std::string other = sandbox.protectedDir();
  sandbox.AddProbe("fine.so", "id 0x10\n");
  sandbox.AddProbe("everyone.so", "id 0x11\n");
  sandbox.AddProbe("group.so", "id 0x12\n");
  sandbox.AddProbe("nobody.so", "id 0x13\n");
  ASSERT_EQ(chmod((plugins + "/everyone.so").c_str(), 0757), 0);
  ASSERT_EQ(chmod((plugins + "/group.so").c_str(), 0775), 0);
  ASSERT_EQ(chown((plugins + "/nobody.so").c_str(), kNobody, 0), 0);
  // A link to a library kept in a folder that every user can write.
  const std::string shared = sandbox.root() + "/shared";
  fs::create_directory(shared);
  CopyFile(ProbePluginPath(), shared + "/lib.so");
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  fs::create_symlink(shared + "/lib.so", plugins + "/linked.so");
  // Every file of a folder that every user can write.
  sandbox.AddProbe("open.so", "id 0x20\n", true);
  sandbox.AddProbe("open2.so", "id 0x21\n", true);
  ASSERT_EQ(chmod(other.c_str(), 0777), 0);

  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0) << output;

  const struct {
    const char* name;
    bool isProtected;
    std::string finding;  // empty: no line at all
    bool refused;
  } cases[] = {
      {"fine.so", false, "", false},
      {"everyone.so", false, "/everyone.so is writable by every user", true},
      {"group.so", false, "/group.so is writable by its group (gid 0)", false},
      {"nobody.so", false, "/nobody.so is owned by user 65534, not root",
       false},
      {"linked.so", false,
       "the folder " + shared + " is writable by every user", true},
      {"open.so", true, "/protected-plugins is writable by every user", true},
      // The folder is looked at once; each of its files still hears of it.
      {"open2.so", true, "/protected-plugins is writable by every user", true},
  };
  const std::string report =
      sandbox.ReadFile(sandbox.workDir() + "/plugins.xml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    if (c.finding.empty()) {
      EXPECT_EQ(LinesWith(output, "plugin " + name + ":").size(), 0u) << output;
      EXPECT_TRUE(Loaded(sandbox, name, c.isProtected));
      continue;
    }
    const std::string& finding = c.finding;
    if (c.refused) {
      const auto refusals =
          LinesWith(output, "Core: Failed to load plugin '" + name + "': ");
      ASSERT_EQ(refusals.size(), 1u) << output;
      EXPECT_EQ(ColourOf(refusals[0]), kLevel100Colour) << refusals[0];
      EXPECT_NE(refusals[0].find(finding), std::string::npos) << refusals[0];
      EXPECT_NE(refusals[0].find("; not loaded by a core running as root"),
                std::string::npos)
          << refusals[0];
      EXPECT_FALSE(Loaded(sandbox, name, c.isProtected));
      // Listed with its reason, as a library that would not open is.
      EXPECT_NE(report.find("Name=\"" + name + "\""), std::string::npos)
          << report;
      EXPECT_NE(report.find(finding), std::string::npos) << report;
    } else {
      const auto warnings = LinesWith(output, "plugin " + name + ": ");
      ASSERT_EQ(warnings.size(), 1u) << output;
      EXPECT_EQ(ColourOf(warnings[0]), kLevel50Colour) << warnings[0];
      EXPECT_NE(warnings[0].find(finding), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("; loaded all the same"), std::string::npos);
      EXPECT_TRUE(Loaded(sandbox, name, c.isProtected));
    }
  }
}

}  // namespace
}  // namespace vz::vztest

// The user, groups and capabilities the core ends up with, as root.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/core_process.h"

namespace vztest {
namespace {

constexpr auto kLong = milliseconds(20000);
const char kParentAs[] = VZ_TEST_PARENT_AS;
const char kCapsPlugin[] = VZ_TEST_CAPS_PLUGIN;

class Privileges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a root core";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    nobody_ = *nobody;
    namespace fs = std::filesystem;
    // The core reads its plugins and writes its files as nobody.
    for (const std::string& dir :
         {sandbox_.root(), sandbox_.root() + "/bin", sandbox_.pluginsDir(),
          sandbox_.workDir()}) {
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    }
    ASSERT_EQ(chown(sandbox_.pluginsDir().c_str(), nobody_.pw_uid, nobody_.pw_gid), 0);
    ASSERT_EQ(chown(sandbox_.workDir().c_str(), nobody_.pw_uid, nobody_.pw_gid), 0);
    fs::copy_file(kCapsPlugin, sandbox_.pluginsDir() + "/caps.so");
  }

  // Runs the core under `parentArgs` until its plugin has seen a supervisor
  // packet, then stops it; returns the plugin's record.
  std::string Run(std::vector<std::string> parentArgs, std::string* output) {
    parentArgs.push_back(sandbox_.binary());
    CoreProcess core(sandbox_, {.terminal = true,
                                .supervisorPipe = true,
                                .args = parentArgs,
                                .binary = kParentAs});
    uint32_t identity[4] = {16 + 6, 0, 7, 0};
    std::string record(reinterpret_cast<char*>(identity), 16);
    record += "rodere";
    uint32_t packet[4] = {16, 0x00100000, 5, 0};
    record.append(reinterpret_cast<char*>(packet), 16);
    EXPECT_EQ(send(core.supervisor(), record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
    EXPECT_TRUE(core.WaitForOutput("successfully started", kLong));
    const std::string log = sandbox_.pluginsDir() + "/caps.so.log";
    auto seen = [&](const char* call) {
      return !LinesWith(sandbox_.ReadFile(log), call).empty();
    };
    for (int i = 0; i < 500 && !(seen("reader") && seen("packet")); ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(core.Stop(), 0);
    *output = core.Output();
    return sandbox_.ReadFile(log);
  }

  static std::string Line(const std::string& record, const std::string& call) {
    std::vector<std::string> lines = LinesWith(record, call + " ");
    return lines.empty() ? "" : lines[0];
  }

  CoreSandbox sandbox_;
  passwd nobody_{};
};

TEST_F(Privileges, RootCoreOfAnUnprivilegedParentTakesItsUserAndKeepsThreeCapabilities) {
  std::string output;
  const std::string record = Run({"nobody"}, &output);
  const std::string uid = std::to_string(nobody_.pw_uid);
  const std::string gid = std::to_string(nobody_.pw_gid);
  // Main thread after the open step, and the reader started after it: two.
  for (const char* call : {"close", "reader"}) {
    EXPECT_NE(Line(record, call).find("CapEff=0000000000003000 CapPrm=0000000000003000"),
              std::string::npos)
        << call << ": " << record;
  }
  // The worker and the I/O thread keep the start-up set.
  for (const char* call : {"worker", "packet"}) {
    EXPECT_NE(Line(record, call).find("CapEff=0000000000023000 CapPrm=0000000000023000"),
              std::string::npos)
        << call << ": " << record;
  }
  const std::string close = Line(record, "close");
  EXPECT_NE(close.find("Uid=" + uid + "\t" + uid + "\t" + uid + "\t" + uid), std::string::npos)
      << close;
  EXPECT_NE(close.find("Gid=" + gid + "\t" + gid + "\t" + gid + "\t" + gid), std::string::npos)
      << close;
  // nobody's supplementary groups, as the group database has them.
  gid_t groups[64];
  int count = 64;
  ASSERT_GE(getgrouplist("nobody", nobody_.pw_gid, groups, &count), 0);
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(close.find(std::to_string(groups[i])), std::string::npos) << close;
  }
  EXPECT_EQ(output.find("capset failed"), std::string::npos);
  EXPECT_EQ(sandbox_.ReadFile(sandbox_.workDir() + "/plugins.xml").empty(), false);
}

TEST_F(Privileges, RootParentChangesNothing) {
  std::string output;
  const std::string record = Run({"root"}, &output);
  for (const char* call : {"close", "reader", "worker", "packet"}) {
    const std::string line = Line(record, call);
    EXPECT_NE(line.find("Uid=0\t0\t0\t0"), std::string::npos) << line;
    EXPECT_EQ(line.find("CapEff=0000000000003000"), std::string::npos) << line;
    EXPECT_EQ(line.find("CapEff=0000000000023000"), std::string::npos) << line;
  }
  EXPECT_EQ(output.find("capset failed"), std::string::npos);
}

TEST_F(Privileges, SameUnprivilegedUserStartsWithTwoRefusedCapabilityChanges) {
  std::string output;
  const std::string record = Run({"--child-too", "nobody"}, &output);
  std::vector<std::string> refused = LinesWith(output, "capset failed: ");
  ASSERT_EQ(refused.size(), 2u) << output;
  for (const std::string& line : refused) {
    EXPECT_NE(line.find("\x1b[33m"), std::string::npos) << line;
    EXPECT_NE(line.find("capset failed: Operation not permitted"), std::string::npos);
  }
  EXPECT_NE(output.find("successfully started"), std::string::npos);
}

}  // namespace
}  // namespace vztest

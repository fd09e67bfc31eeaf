// The user, groups and capabilities the core ends up with, as root.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/e2e/core_process.h"

namespace vz::vztest {
namespace {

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
    for (const std::string& dir : {sandbox_.root(), sandbox_.root() + "/bin",
                                   sandbox_.pluginsDir(), sandbox_.workDir()}) {
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    }
    ASSERT_EQ(
        chown(sandbox_.pluginsDir().c_str(), nobody_.pw_uid, nobody_.pw_gid),
        0);
    ASSERT_EQ(chown(sandbox_.workDir().c_str(), nobody_.pw_uid, nobody_.pw_gid),
              0);
    fs::copy_file(kCapsPlugin, sandbox_.pluginsDir() + "/caps.so");
  }

  // Runs the core under `parentArgs` until its plugin has seen a supervisor
  // packet, calls `whileRunning` with the core's process ID, then stops it;
  // returns the plugin's record.
  std::string Run(std::vector<std::string> parentArgs, std::string* output,
                  const std::function<void(pid_t)>& whileRunning = {}) {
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
    EXPECT_EQ(
        send(core.supervisor(), record.data(), record.size(), MSG_NOSIGNAL),
        static_cast<ssize_t>(record.size()));
    EXPECT_TRUE(core.WaitForOutput("successfully started", kLongWait));
    const std::string log = sandbox_.pluginsDir() + "/caps.so.log";
    auto seen = [&](const char* call) {
      return !LinesWith(sandbox_.ReadFile(log), call).empty();
    };
    for (int i = 0; i < 500 && !(seen("reader") && seen("packet")); ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (whileRunning) whileRunning(ChildOf(core.pid()));
    EXPECT_EQ(core.Stop(), 0);
    *output = core.Output();
    return sandbox_.ReadFile(log);
  }

  // Makes the sandbox's core root's and gives it `mode` (set-ID bits), or
  // says why this machine cannot start it that way.
  std::string MakeSetId(mode_t mode) {
    struct statvfs mount {};
    if (statvfs(sandbox_.binary().c_str(), &mount) != 0) {
      return "statvfs failed";
    }
    if (mount.f_flag & ST_NOSUID) {
      return sandbox_.root() + " is on a nosuid mount (set TMPDIR elsewhere)";
    }
    if (Status(getpid(), "NoNewPrivs:") == "1") {
      return "no_new_privs is set: set-ID bits would be ignored";
    }
    // chown clears the set-ID bits, so it goes first.
    if (chown(sandbox_.binary().c_str(), 0, 0) != 0 ||
        chmod(sandbox_.binary().c_str(), mode) != 0) {
      return "cannot make the core set-ID";
    }
    return "";
  }

  // The value of `key` in the process's status file, fields tab-separated.
  static std::string Status(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key, 0) == 0) {
        const std::size_t start = line.find_first_not_of(" \t", key.size());
        return start == std::string::npos ? "" : line.substr(start);
      }
    }
    return "";
  }

  // The one child of `parent`, or -1.
  static pid_t ChildOf(pid_t parent) {
    const std::string wanted = std::to_string(parent);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::atoi(name.c_str());
      if (Status(pid, "PPid:") == wanted) return pid;
    }
    return -1;
  }

  static std::string Four(unsigned id) {
    const std::string text = std::to_string(id);
    return text + "\t" + text + "\t" + text + "\t" + text;
  }

  // Owner and group of a file, "uid:gid"; "" when it is missing.
  static std::string Owner(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return "";
    return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
  }

  static std::string Line(const std::string& record, const std::string& call) {
    std::vector<std::string> lines = LinesWith(record, call + " ");
    return lines.empty() ? "" : lines[0];
  }

  CoreSandbox sandbox_;
  passwd nobody_{};
};

TEST_F(Privileges,
       RootCoreOfAnUnprivilegedParentTakesItsUserAndKeepsThreeCapabilities) {
  std::string output;
  const std::string record = Run({"nobody"}, &output);
  const std::string uid = std::to_string(nobody_.pw_uid);
  const std::string gid = std::to_string(nobody_.pw_gid);
  // Main thread after the open step, and the reader started after it: two.
  for (const char* call : {"close", "reader"}) {
    EXPECT_NE(Line(record, call)
                  .find("CapEff=0000000000003000 CapPrm=0000000000003000"),
              std::string::npos)
        << call << ": " << record;
  }
  // The worker and the I/O thread keep the start-up set.
  for (const char* call : {"worker", "packet"}) {
    EXPECT_NE(Line(record, call)
                  .find("CapEff=0000000000023000 CapPrm=0000000000023000"),
              std::string::npos)
        << call << ": " << record;
  }
  const std::string close = Line(record, "close");
  EXPECT_NE(close.find("Uid=" + uid + "\t" + uid + "\t" + uid + "\t" + uid),
            std::string::npos)
      << close;
  EXPECT_NE(close.find("Gid=" + gid + "\t" + gid + "\t" + gid + "\t" + gid),
            std::string::npos)
      << close;
  // nobody's supplementary groups, as the group database has them.
  gid_t groups[64];
  int count = 64;
  ASSERT_GE(getgrouplist("nobody", nobody_.pw_gid, groups, &count), 0);
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(close.find(std::to_string(groups[i])), std::string::npos)
        << close;
  }
  EXPECT_EQ(output.find("capset failed"), std::string::npos);
  EXPECT_EQ(sandbox_.ReadFile(sandbox_.workDir() + "/plugins.xml").empty(),
            false);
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
    EXPECT_NE(line.find("capset failed: Operation not permitted"),
              std::string::npos);
  }
  EXPECT_NE(output.find("successfully started"), std::string::npos);
}

// A core made set-user-ID or set-group-ID root and started by nobody, whose
// parent is nobody too: real, effective and saved IDs all end as nobody's,
// and the files it writes are nobody's. With root's set-user-ID bit it keeps
// the capabilities of a root core under nobody; with only the group bit it
// had none to keep.
struct SetIdCase {
  const char* name;
  mode_t mode;
  bool startsPrivileged;
};

class SetIdStart : public Privileges,
                   public ::testing::WithParamInterface<SetIdCase> {};

TEST_P(SetIdStart, EndsAsTheParentsUserInEveryId) {
  const std::string why = MakeSetId(GetParam().mode);
  if (!why.empty()) GTEST_SKIP() << why;
  std::string output;
  std::string uidLine, gidLine;
  const std::string record =
      Run({"--child-too", "nobody"}, &output, [&](pid_t core) {
        ASSERT_GT(core, 0) << "the core is not a child of parent_as";
        uidLine = Status(core, "Uid:");
        gidLine = Status(core, "Gid:");
      });
  EXPECT_EQ(uidLine, Four(nobody_.pw_uid));
  EXPECT_EQ(gidLine, Four(nobody_.pw_gid));
  const std::string owner =
      std::to_string(nobody_.pw_uid) + ":" + std::to_string(nobody_.pw_gid);
  for (const char* file : {"/core.xml", "/plugins.xml"}) {
    EXPECT_EQ(Owner(sandbox_.workDir() + file), owner) << file;
  }
  if (GetParam().startsPrivileged) {
    EXPECT_NE(Line(record, "close").find("CapEff=0000000000003000 "),
              std::string::npos)
        << record;
    EXPECT_NE(Line(record, "worker").find("CapEff=0000000000023000 "),
              std::string::npos)
        << record;
    EXPECT_EQ(output.find("capset failed"), std::string::npos) << output;
  } else {
    EXPECT_NE(Line(record, "close").find("CapEff=0000000000000000 "),
              std::string::npos)
        << record;
    EXPECT_EQ(LinesWith(output, "capset failed: ").size(), 2u) << output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SetIdStart,
    ::testing::Values(SetIdCase{"SetUserIdRoot", 04755, true},
                      SetIdCase{"SetUserAndGroupIdRoot", 06755, true},
                      SetIdCase{"SetGroupIdRoot", 02755, false}),
    [](const ::testing::TestParamInfo<SetIdCase>& info) {
      return std::string(info.param.name);
    });

// The set-user-ID bit lets the core drop privilege, never take a user other
// than the one that started it: under a root parent, a set-user-ID root core
// started by nobody is refused the change to root, as a core without the bit
// would be, instead of becoming root in every ID.
TEST_F(Privileges, SetUserIdCoreStartedByNobodyUnderARootParentIsRefused) {
  const std::string why = MakeSetId(04755);
  if (!why.empty()) GTEST_SKIP() << why;
  CoreProcess core(sandbox_,
                   {.terminal = true,
                    .supervisorPipe = true,
                    .args = {"--child-only", "nobody", sandbox_.binary()},
                    .binary = kParentAs});
  const int status = core.WaitExit(milliseconds(8000));
  if (status == -1) core.Stop();
  EXPECT_EQ(status, 2) << core.Output();
  EXPECT_EQ(
      LinesWith(core.Output(), "setuid/gid failed: Operation not permitted")
          .size(),
      1u)
      << core.Output();
  EXPECT_NE(core.Errors().find("failed to initialize core"), std::string::npos)
      << core.Errors();
  EXPECT_EQ(Owner(sandbox_.workDir() + "/core.xml"), "");
}

}  // namespace
}  // namespace vz::vztest

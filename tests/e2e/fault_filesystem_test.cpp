// A working directory that cannot be written: a small tmpfs mounted over the
// sandbox's work/ in a private mount namespace (nothing outside sees it),
// holding the old product.xml and core.xml, then made read-only or filled to
// the last block. The core starts, logs nothing but its start and stop, and
// keeps the old settings: core.xml unchanged, no pending file left. Its
// lines are those of a run on a writable tmpfs, and one level-50 line for
// each file it could not save, with the system's reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/faults/fault_session.h"

namespace vz::vztest {
namespace {

namespace fs = std::filesystem;

const char kOldCoreXml[] = "<kDVR><Memory Throttling=\"0\" /></kDVR>\n";
const char kOldProductXml[] =
    "<Box><Product Family=\"Orca\" Version=\"7.1\" /></Box>\n";
// Status 77: the sandbox could not be set up here.
constexpr int kNoSandbox = 77;

// $1: the directory to mount over, $2: files to put there, $3: readonly or
// full, $4: the core.
const char kWrapper[] = R"(
fail() { echo "fault sandbox: $1" >&2; exit 77; }
mount -t tmpfs -o size=256k,mode=0755 vzfault "$1" || fail "cannot mount a tmpfs"
cp "$2"/* "$1"/ || fail "cannot copy the settings"
case "$3" in
  readonly) mount -o remount,ro "$1" || fail "cannot remount read-only" ;;
  full) dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null
        dd if=/dev/zero of="$1/filler2" bs=1 2>/dev/null
        touch "$1/probe" 2>/dev/null && { echo x >"$1/probe"; } 2>/dev/null \
          && [ -s "$1/probe" ] && fail "the tmpfs is not full" ;;
esac
cd "$1" || fail "cannot enter the tmpfs"
exec "$4"
)";

// The console lines without their times; those about a failed save (or a
// failed write of the working folder's lock file) go to `saves` instead,
// when given.
std::vector<std::string> Messages(const std::string& output,
                                  std::vector<std::string>* saves = nullptr) {
  static const std::regex kTime("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]");
  std::vector<std::string> messages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of("\r\n ") == std::string::npos) continue;
    const std::string message = std::regex_replace(line, kTime, "T");
    const bool save = message.find("core.xml: ") != std::string::npos ||
                      message.find("plugins.xml: ") != std::string::npos ||
                      message.find("vuzozor.lock: ") != std::string::npos;
    (save && saves != nullptr ? *saves : messages).push_back(message);
  }
  return messages;
}

TEST(FaultFileSystem, UnwritableWorkingDirectoryKeepsTheOldSettings) {
  if (!fs::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "no /usr/bin/unshare (util-linux) for a private tmpfs";
  }
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // A writable tmpfs first, for the lines of an undisturbed run.
  std::vector<std::string> undisturbed;
  for (const char* mode : {"writable", "readonly", "full"}) {
    SCOPED_TRACE(mode);
    CoreSandbox sandbox;
    sandbox.AddProbe("probe.so", "id 0x10000\n");
    const std::string seed = sandbox.root() + "/seed";
    fs::create_directory(seed);
    sandbox.WriteFile(seed + "/core.xml", kOldCoreXml);
    sandbox.WriteFile(seed + "/product.xml", kOldProductXml);

    CoreProcess core(
        sandbox,
        {.terminal = true,
         .args = {"--mount", "--propagation", "private", "sh", "-c", kWrapper,
                  "sh", sandbox.workDir(), seed, mode, sandbox.binary()},
         .binary = "/usr/bin/unshare"});
    if (!core.WaitForOutput("successfully started", kLongWait)) {
      if (core.WaitExit(milliseconds(0)) == kNoSandbox ||
          core.Errors().find("unshare:") != std::string::npos) {
        GTEST_SKIP() << "no private tmpfs here: " << core.Errors();
      }
      FAIL() << "the core did not start: " << core.Output() << core.Errors();
    }
    // The save is over by the start line; the files are seen through the
    // core's own working directory, inside its mount namespace.
    const std::string cwd = "/proc/" + std::to_string(core.pid()) + "/cwd/";
    const bool writable = std::string(mode) == "writable";
    EXPECT_EQ(FileText(cwd + "core.xml"),
              writable ? WrittenCoreXml(0) : std::string(kOldCoreXml));
    EXPECT_EQ(FileText(cwd + "product.xml"), std::string(kOldProductXml));
    EXPECT_FALSE(fs::exists(cwd + "core.xml.pending"));
    EXPECT_FALSE(fs::exists(cwd + "core.xml.bak"));
    EXPECT_EQ(core.Stop(kLongWait), 0) << core.Errors();

    if (writable) {
      undisturbed = Messages(core.Output());
      EXPECT_NE(core.Output().find("successfully started core version 7.1"),
                std::string::npos);
    } else {
      std::vector<std::string> saves;
      EXPECT_EQ(Messages(core.Output(), &saves), undisturbed);
      const std::string why = writable ? ""
                              : std::string(mode) == "readonly"
                                  ? "create error 30 (Read-only file system)"
                                  : "write error 28 (No space left on device)";
      const std::string lock =
          std::string(mode) == "readonly"
              ? "cannot lock vuzozor.lock: open: Read-only file system; a "
                "second core in this folder would not be refused"
              : "cannot write the process id into vuzozor.lock: write: No "
                "space left on device";
      const std::vector<std::string> expected = {
          "\x1b[33mT\x1b[36m core  \x1b[0m " + lock + "\r",
          "\x1b[33mT\x1b[36m core  \x1b[0m plugins.xml: " + why + "\r",
          "\x1b[33mT\x1b[36m core  \x1b[0m core.xml: " + why + "\r"};
      EXPECT_EQ(saves, expected);
    }
    // The old switch was read and is what the plugins were given.
    const std::vector<std::string> documents =
        SettingsDocuments(sandbox, "probe.so");
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_NE(documents[0].find("Throttling=\"0\""), std::string::npos)
        << documents[0];
    EXPECT_NE(documents[0].find("Family=\"Orca\" Version=\"7.1\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vz::vztest

// The atomic save of core.xml broken at each of its steps in the real core:
// a preloaded shim fails the step's call, or kills the process just before
// it. Whatever happened, the next start loads the old or the new core.xml
// and republishes its throttling switch.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/faults/fault_session.h"

namespace vz::vztest {
namespace {

namespace fs = std::filesystem;

// Not the core's own print, so an old file can be told from a new one; its
// switch is off, so a lost file (defaults: on) shows in the republished value.
const char kOldCoreXml[] = "<kDVR><Memory Throttling=\"0\" /></kDVR>\n";

struct Step {
  std::string call;  // open, write, fsync, close, unlink, rename
  std::string path;
  std::string line;  // as traced
};

std::vector<Step> ReadTrace(const std::string& path) {
  std::vector<Step> steps;
  for (const std::string& line : ReadLines(path)) {
    std::istringstream words(line);
    std::string number;
    Step step;
    words >> number >> step.call >> step.path;
    step.line = line.substr(line.find(' ') + 1);
    steps.push_back(step);
  }
  return steps;
}

// An errno that the call may really fail with.
int ErrnoFor(const std::string& call) {
  if (call == "open") return EACCES;
  if (call == "write") return ENOSPC;
  if (call == "unlink") return EPERM;
  return EIO;
}

class FaultSave : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.AddProbe("probe.so", "id 0x10000\n"); }

  std::string Work(const std::string& name) const {
    return sandbox_.workDir() + "/" + name;
  }

  void ResetWorkDir() {
    for (const auto& entry : fs::directory_iterator(sandbox_.workDir())) {
      fs::remove_all(entry.path());
    }
    fs::remove(sandbox_.pluginsDir() + "/probe.so.log");
    sandbox_.WriteFile(Work("core.xml"), kOldCoreXml);
  }

  // One run to its start and stop; the exit status.
  int RunToStop(const std::vector<std::string>& env) {
    CoreProcess core(sandbox_, {.terminal = true, .env = env});
    if (!core.WaitForOutput("successfully started", kLongWait)) return -1;
    return core.Stop(kLongWait);
  }

  // The save's calls in a run without faults.
  std::vector<Step> TraceSave() {
    ResetWorkDir();
    const std::string trace = sandbox_.root() + "/trace";
    EXPECT_EQ(RunToStop(FaultShimEnv("core.xml", {"VZ_FAULT_TRACE=" + trace})),
              0);
    return ReadTrace(trace);
  }

  // After a broken save: one of the two files holds the old or the new
  // content, and the next start loads it, republishes switch 0 and leaves
  // only the new core.xml behind.
  void ExpectNextStartLoadsOldOrNew(const std::string& what) {
    SCOPED_TRACE(what);
    const auto target = FileText(Work("core.xml"));
    const auto backup = FileText(Work("core.xml.bak"));
    auto whole = [](const std::optional<std::string>& text) {
      return text == std::string(kOldCoreXml) || text == WrittenCoreXml(0);
    };
    // Between the two renames there is no target; the backup stands in.
    EXPECT_TRUE(whole(target) || (!target && whole(backup)))
        << "core.xml: " << target.value_or("<none>")
        << "\ncore.xml.bak: " << backup.value_or("<none>");

    fs::remove(sandbox_.pluginsDir() + "/probe.so.log");
    ASSERT_EQ(RunToStop({}), 0);
    const std::vector<std::string> documents =
        SettingsDocuments(sandbox_, "probe.so");
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_NE(
        documents[0].find("<Memory ID=\"-2147483648\" Throttling=\"0\" />"),
        std::string::npos)
        << documents[0];
    EXPECT_EQ(FileText(Work("core.xml")), WrittenCoreXml(0));
    EXPECT_FALSE(fs::exists(Work("core.xml.bak")));
    EXPECT_FALSE(fs::exists(Work("core.xml.pending")));
  }

  CoreSandbox sandbox_;
};

// The steps as the core makes them, so the tests below break every one.
TEST_F(FaultSave, TheSaveMakesTheExpectedCalls) {
  std::vector<std::string> lines;
  for (const Step& step : TraceSave()) lines.push_back(step.line);
  const std::vector<std::string> expected = {
      "open core.xml.pending",
      "write core.xml.pending",
      "fsync core.xml.pending",
      "close core.xml.pending",
      "unlink core.xml.bak",
      "rename core.xml core.xml.bak",
      "rename core.xml.pending core.xml",
      "open .",
      "fsync .",
      "close .",
      "unlink core.xml.bak",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(FaultSave, AFailedStepKeepsTheOldSettingsOrTheNew) {
  const std::vector<Step> steps = TraceSave();
  ASSERT_GE(steps.size(), 11u);
  std::size_t swapped = 0;  // the step that puts the new file in place
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].line == "rename core.xml.pending core.xml") swapped = i + 1;
  }
  ASSERT_NE(swapped, 0u);
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    const Step& step = steps[at - 1];
    const std::string what = "failing " + step.line;
    SCOPED_TRACE(what);
    ResetWorkDir();
    ASSERT_EQ(RunToStop(FaultShimEnv(
                  "core.xml", {"VZ_FAULT_AT=" + std::to_string(at),
                               "VZ_FAULT_ACTION=fail:" +
                                   std::to_string(ErrnoFor(step.call))})),
              0);
    // A failed save cleans up after itself; the content is decided by
    // whether the new file was already in place.
    EXPECT_FALSE(fs::exists(Work("core.xml.pending")));
    EXPECT_EQ(FileText(Work("core.xml")),
              at > swapped ? WrittenCoreXml(0) : std::string(kOldCoreXml));
    ExpectNextStartLoadsOldOrNew(what);
  }
  RecordProperty("faults_injected", static_cast<int>(steps.size()));
}

TEST_F(FaultSave, AKillBeforeAnyStepLosesNothing) {
  const std::vector<Step> steps = TraceSave();
  ASSERT_GE(steps.size(), 11u);
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    const std::string what = "killed before " + steps[at - 1].line;
    SCOPED_TRACE(what);
    ResetWorkDir();
    CoreProcess core(
        sandbox_,
        {.terminal = true,
         .env = FaultShimEnv("core.xml", {"VZ_FAULT_AT=" + std::to_string(at),
                                          "VZ_FAULT_ACTION=kill"})});
    ASSERT_EQ(core.WaitExit(kLongWait), 128 + SIGKILL) << core.Output();
    ExpectNextStartLoadsOldOrNew(what);
  }
  RecordProperty("faults_injected", static_cast<int>(steps.size()));
}

}  // namespace
}  // namespace vz::vztest

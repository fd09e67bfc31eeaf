// Settings and report files that are not small regular files, and a core.xml
// that does not load, as the real core meets them at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/version.h"
#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

namespace fs = std::filesystem;

const char kDefaults[] =
    "<?xml ?><kDVR Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" />"
    "<Product Family=\"Trellane\" Version=\"" VZ_VERSION_TEXT "\" /></kDVR>";
const char kWrittenDefaults[] =
    "<?xml ?>\n<kDVR Delta=\"0\">\n"
    "    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</kDVR>\n";
const char kLevel50[] = "\x1b[33m";

// An element with `count` attributes: the parse of one element used to take
// time in the square of its attribute count.
std::string ManyAttributes(int count, const std::string& inner = "") {
  std::string text = "<kDVR>" + inner + "<Product";
  for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"1\"";
  return text + " Family=\"Orca\" /></kDVR>";
}

// What a start left behind.
struct StartRun {
  std::string output;
  std::vector<std::string> settings;  // the published core settings
};

// Lays out the working directory with `prepare`, starts the core with a
// probe, waits for its start line and stops it.
StartRun StartOnce(CoreSandbox& sandbox,
                   const std::function<void(const std::string&)>& prepare) {
  prepare(sandbox.workDir());
  fs::remove(sandbox.pluginsDir() + "/probe.so.log");
  CoreProcess core(sandbox, {.terminal = true});
  EXPECT_TRUE(core.WaitForOutput("successfully started", kLongWait))
      << core.Output() << core.Errors();
  EXPECT_EQ(core.Stop(kLongWait), 0) << core.Errors();
  return {core.Output(), SettingsDocuments(sandbox, "probe.so")};
}

void Fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }
void Directory(const std::string& path) {
  ASSERT_TRUE(fs::create_directory(path));
}
// A file that says it holds 1 TiB; false where sparse files are not had.
bool SparseTebibyte(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool made = ftruncate(fd, off_t{1} << 40) == 0;
  close(fd);
  return made;
}

bool IsKind(const std::string& path, fs::file_type kind) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() == kind;
}

// A product.xml, core.xml or core.xml.bak that is no small regular file, or
// an element with 100,000 attributes: every start used to abort, hang or
// take minutes. The core starts with the defaults.
TEST(SettingsFiles, UnreadableFilesLeaveTheDefaultsAndTheCoreStarts) {
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {
      {"product.xml", "directory"},   {"product.xml", "FIFO"},
      {"product.xml", "sparse"},      {"product.xml", "attributes"},
      {"core.xml", "directory"},      {"core.xml", "FIFO"},
      {"core.xml", "sparse"},         {"core.xml.bak", "directory"},
      {"core.xml.bak", "FIFO"},       {"core.xml.bak", "sparse"},
      {"core.xml.bak", "attributes"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.name) + " " + c.kind;
    SCOPED_TRACE(what);
    CoreSandbox sandbox;
    sandbox.AddProbe("probe.so", "id 0x10000\n");
    const std::string path = sandbox.workDir() + "/" + c.name;
    const std::string kind = c.kind;
    bool sparse = true;
    const StartRun run = StartOnce(sandbox, [&](const std::string&) {
      if (kind == "directory") Directory(path);
      if (kind == "FIFO") Fifo(path);
      if (kind == "sparse") sparse = SparseTebibyte(path);
      if (kind == "attributes") {
        // Throttling 0 would show if it were read.
        sandbox.WriteFile(
            path, ManyAttributes(100000, "<Memory Throttling=\"0\" />"));
      }
    });
    if (!sparse) {
      std::printf("skipped %s: no sparse files here\n", what.c_str());
      continue;
    }
    EXPECT_EQ(run.settings, std::vector<std::string>{kDefaults}) << run.output;
    const std::string core = sandbox.workDir() + "/core.xml";
    if (std::string(c.name) == "core.xml" && kind != "sparse") {
      // Not a regular file: left in place, named in one line, not rewritten.
      EXPECT_TRUE(IsKind(core, kind == "FIFO" ? fs::file_type::fifo
                                              : fs::file_type::directory));
      const auto lines = LinesWith(run.output, "core.xml: ");
      EXPECT_EQ(lines.size(), 1u) << run.output;
      for (const std::string& line : lines) {
        EXPECT_NE(line.find(kLevel50), std::string::npos) << line;
        EXPECT_NE(line.find("core.xml: Not a regular file.; left in place"),
                  std::string::npos)
            << line;
      }
    } else if (std::string(c.name) == "core.xml.bak" && kind == "directory") {
      // The stale backup cannot be deleted, so the save gives up.
      EXPECT_FALSE(fs::exists(core));
    } else {
      EXPECT_EQ(sandbox.ReadFile(core), kWrittenDefaults);
    }
    if (std::string(c.name) == "product.xml") {
      EXPECT_TRUE(fs::exists(path)) << "product.xml is never moved";
    }
  }
}

// A FIFO where the core writes plugins.xml or its pending core.xml used to
// block the main thread in open() for good.
TEST(SettingsFiles, AFifoInPlaceOfAWrittenFileDoesNotHoldUpTheStart) {
  for (const char* name : {"plugins.xml", "core.xml.pending"}) {
    SCOPED_TRACE(name);
    CoreSandbox sandbox;
    sandbox.AddProbe("probe.so", "id 0x10000\n");
    const std::string path = sandbox.workDir() + "/" + name;
    const StartRun run = StartOnce(sandbox, [&](const std::string& work) {
      sandbox.WriteFile(work + "/core.xml",
                        "<kDVR><Memory Throttling=\"0\" /></kDVR>\n");
      Fifo(path);
    });
    EXPECT_EQ(run.settings.size(), 1u) << run.output;
    for (const std::string& settings : run.settings) {
      EXPECT_NE(settings.find("Throttling=\"0\""), std::string::npos);
    }
    if (std::string(name) == "plugins.xml") {
      EXPECT_TRUE(IsKind(path, fs::file_type::fifo));
    } else {
      // The failed save removes what it found under its pending name and
      // keeps the old file; the next start writes it again.
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(sandbox.ReadFile(sandbox.workDir() + "/core.xml"),
                "<kDVR><Memory Throttling=\"0\" /></kDVR>\n");
    }
  }
}

// A core.xml that was read and does not load keeps its bytes as
// core.xml.bad, with one line at level 50 saying why, before the defaults
// take its place. (One that cannot be read stays: fault_read_test.cpp.)
TEST(SettingsFiles, ACoreFileThatDoesNotLoadIsMovedAside) {
  const struct {
    const char* what;
    std::string text;
    const char* why;
  } cases[] = {
      {"unparsable", "<kDVR><Memory Throttling=\"0\" />",
       "core.xml: Error reading Element value.; moved to core.xml.bad"},
      {"UTF-16", std::string("\xFF\xFE<\0k\0/\0>\0", 10),
       "core.xml: Error document empty.; moved to core.xml.bad"},
      {"DOCTYPE with an internal subset",
       "<!DOCTYPE kDVR [ <!ENTITY z \"0\"> ]>\n"
       "<kDVR><Memory Throttling=\"0\" /></kDVR>\n",
       "core.xml: no element; moved to core.xml.bad"},
      {"too many attributes", ManyAttributes(257),
       "core.xml: Element has too many attributes (exceeds the maximum of "
       "256).; moved to core.xml.bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreSandbox sandbox;
    sandbox.AddProbe("probe.so", "id 0x10000\n");
    const std::string core = sandbox.workDir() + "/core.xml";
    const std::string aside = core + ".bad";
    const StartRun run = StartOnce(sandbox, [&](const std::string&) {
      sandbox.WriteFile(aside, "an older one");
      sandbox.WriteFile(core, c.text);
    });
    EXPECT_EQ(sandbox.ReadFile(aside), c.text);
    EXPECT_EQ(sandbox.ReadFile(core), kWrittenDefaults);
    EXPECT_EQ(run.settings, std::vector<std::string>{kDefaults});
    const auto lines = LinesWith(run.output, "core.xml");
    EXPECT_EQ(lines.size(), 1u) << run.output;
    for (const std::string& line : lines) {
      EXPECT_NE(line.find(kLevel50), std::string::npos) << line;
      EXPECT_NE(line.find(c.why), std::string::npos) << line;
    }

    // The core's own file loads at the next start and stays as it is.
    fs::remove(aside);
    const StartRun again = StartOnce(sandbox, [](const std::string&) {});
    EXPECT_EQ(sandbox.ReadFile(core), kWrittenDefaults);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(LinesWith(again.output, "core.xml").empty()) << again.output;
  }
}

}  // namespace
}  // namespace vz::vztest

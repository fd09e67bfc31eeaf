/*
 * Runs LoadFileWithBackup on real files in a temporary directory made anew for each case, and
 * checks the result, the files left behind and the log together. The table puts target and backup
 * in different states and compares the document's print and both files with the row. The later
 * tests cover the pending file, the full text of a failure line and a deletion that fails.
 */
#include "xml/load_with_backup.h"

#include <gtest/gtest.h>
#include <vuzozor/plugin_api.h>

#include <filesystem>
#include <optional>
#include <string>

#include "xml/save_file_names.h"
#include "xml/xml_test_files.h"

using namespace vz;

namespace {

using xmltest::Exists;
using xmltest::ReadFile;
using xmltest::WriteFile;

const char kTarget[] = "<settings from=\"target\" />\n";
const char kBackup[] = "<settings from=\"backup\" />\n";
// The element is never closed, so the file is read whole and then fails to parse, which is when
// the backup may stand in.
const char kBroken[] = "<settings from=\"broken\">\n";

// Well formed, with 101 elements inside one another, so that only the nesting limit can refuse it;
// the table expects the same fallback as for a parse error.
std::string TooDeep() {
  std::string text;
  for (int i = 0; i < 101; ++i) text += "<e>";
  for (int i = 0; i < 101; ++i) text += "</e>";
  return text;
}

TEST(LoadFileWithBackup, RecoversFromWhatAnInterruptedSaveLeaves) {
  const std::optional<std::string> missing;
  const std::string deep = TooDeep();
  const struct {
    const char* what;
    // Without a value the file is not written; an empty string makes an empty file, which fails to
    // load but is there to be deleted before the rename.
    std::optional<std::string> target, backup;
    bool loaded;
    const char* content;  // the document's print when loaded
  } cases[] = {
      {"both valid", kTarget, kBackup, true, kTarget},
      {"target only", kTarget, missing, true, kTarget},
      {"backup unparsable", kTarget, kBroken, true, kTarget},
      {"target missing", missing, kBackup, true, kBackup},
      {"target unparsable", kBroken, kBackup, true, kBackup},
      {"target empty", "", kBackup, true, kBackup},
      {"target too deep", deep, kBackup, true, kBackup},
      {"neither", missing, missing, false, nullptr},
      {"both unparsable", kBroken, kBroken, false, nullptr},
      {"target missing, backup unparsable", missing, kBroken, false, nullptr},
      {"target unparsable, no backup", kBroken, missing, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    xmltest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string target = dir.File("product.xml");
    const std::string backup = BackupFileName(target);
    if (c.target) WriteFile(target, *c.target);
    if (c.backup) WriteFile(backup, *c.backup);
    xmltest::LogRecorder log;
    XmlDocument document;
    EXPECT_EQ(LoadFileWithBackup(document, target, {.log = log.Function()}),
              c.loaded);
    // A file that was absent must still be absent. The `continue` below is needed because
    // `content` is null in these rows and no string may be built from it.
    if (!c.loaded) {
      EXPECT_EQ(ReadFile(target), c.target);
      EXPECT_EQ(ReadFile(backup), c.backup);
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0].first, VZ_LEVEL_WARNING);
      EXPECT_NE(log.lines[0].second.find(backup + ": "), std::string::npos)
          << log.lines[0].second;
      continue;
    }
    EXPECT_EQ(xmltest::Print(document), c.content);
    EXPECT_EQ(ReadFile(target), c.content);
    EXPECT_FALSE(Exists(backup));
    const bool restored = std::string(c.content) == kBackup;
    ASSERT_EQ(log.lines.size(), restored ? 1u : 0u);
    if (restored) {
      EXPECT_EQ(log.lines[0].first, VZ_LEVEL_WARNING);
      EXPECT_NE(log.lines[0].second.find("restored from " + backup),
                std::string::npos)
          << log.lines[0].second;
    }
  }
}

TEST(LoadFileWithBackup, PendingFileIsNeverRead) {
  xmltest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.File("core.xml");
  // The content is valid, so a load that looked at this file would succeed.
  WriteFile(PendingFileName(target), kTarget);
  XmlDocument document;
  EXPECT_FALSE(LoadFileWithBackup(document, target));
  EXPECT_EQ(ReadFile(PendingFileName(target)), kTarget);
  EXPECT_FALSE(Exists(target));
}

TEST(LoadFileWithBackup, LogNamesWhyEachFileFailed) {
  xmltest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.File("core.xml");
  WriteFile(target, "<a>\n<b></c>\n</a>\n");
  xmltest::LogRecorder log;
  XmlDocument document;
  EXPECT_FALSE(LoadFileWithBackup(document, target, {.log = log.Function()}));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second,
            target + ": Error reading end tag. (line 2, column 4); " + target +
                ".bak: Failed to open file: No such file or directory");
}

}  // namespace

namespace {

// The clean-up after a load goes wrong: said, also where the lines on what
// was found are not wanted.
TEST(LoadFileWithBackup, ABackupThatCannotBeDeletedIsSaid) {
  // Failed steps are logged through `env` itself, not through the copy that `quiet` silences, so
  // both modes must give the same line.
  for (const LoadLines lines : {LoadLines::kAll, LoadLines::kFailedSteps}) {
    xmltest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string target = dir.File("product.xml");
    const std::string backup = BackupFileName(target);
    WriteFile(target, kTarget);
    // A directory cannot be deleted as a file. The target has loaded by then, so the result stays
    // true.
    ASSERT_TRUE(std::filesystem::create_directory(backup));
    xmltest::LogRecorder log;
    XmlDocument document;
    EXPECT_TRUE(
        LoadFileWithBackup(document, target, {.log = log.Function()}, lines));
    EXPECT_EQ(log.lines,
              (decltype(log.lines){
                  {VZ_LEVEL_WARNING, target + ": cannot delete " + backup +
                                         ": Is a directory"}}));
  }
}

}  // namespace

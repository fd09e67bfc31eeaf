/*
 * Saves small documents with SaveFileAtomic into a temporary directory and compares the files'
 * bytes, the document's error state and the logged lines with what is expected. Failures come from
 * the real file system or from ScriptedFiles, which passes calls on to XmlFileSystem but refuses
 * chosen ones and reaches the save through XmlEnv. The fixture supplies one target with its
 * pending and backup names, and three contents tell which generation ended up where. The closing
 * test cuts the save off at each call in turn and loads the result with LoadFileWithBackup, so
 * save and load are checked as a pair.
 */
#include "xml/atomic_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "xml/load_with_backup.h"
#include "xml/save_file_names.h"
#include "xml/xml_test_files.h"

using namespace vz;

namespace {

using xmltest::Exists;
using xmltest::ReadFile;
using xmltest::TempDir;
using xmltest::WriteFile;

// Content of a stale backup; kOld is the target before the save. The version numbers 0, 1 and 2
// show which generation a file holds afterwards.
const char kOlder[] = "<settings version=\"0\" />\n";
const char kOld[] = "<settings version=\"1\" />\n";
// Has to match the print of NewDocument() byte for byte: 95 bytes without the terminating NUL. A
// change to one needs the same change in the other.
const char kNew[] =
    "<settings version=\"2\">\n"
    "    <camera id=\"7\">\n"
    "        <name>Gate</name>\n"
    "    </camera>\n"
    "</settings>\n";

XmlDocument NewDocument() {
  XmlDocument document;
  document.Parse(
      "<settings version='2'><camera id='7'><name>Gate</name></camera>"
      "</settings>");
  return document;
}

// The real calls, except those told to fail and, once `dies_at` calls have
// been made, all of them, as if the process had stopped there. Writes take at
// most kChunk bytes, as a write may.
class ScriptedFiles : public XmlFileSystem {
 public:
  enum Call { kOpen, kWrite, kSync, kClose, kUnlink, kRename };
  struct Fault {
    Call call;
    std::string path;  // for calls on a descriptor, the path it was opened as
    int error;
  };

  // Smaller than kNew, whose 95 bytes therefore need at least three writes (32 + 32 + 31). A save
  // that took a partial write for a complete one would fail the tests.
  static constexpr std::size_t kChunk = 32;

  // Searched in order, and the first entry with the same call and path decides. A fault stays in
  // force for as long as the object is used.
  std::vector<Fault> faults;
  // A total over the object's life, not per file or per call, so each case needs a fresh object.
  std::size_t short_write = SIZE_MAX;  // bytes accepted before writes stop
  // Negative means never; 0 refuses the very first call.
  int dies_at = -1;
  int calls = 0;

  int Open(const char* path, int flags, mode_t mode) override {
    if (const int error = Refusal(kOpen, path)) return Fail(error);
    const int fd = XmlFileSystem::Open(path, flags, mode);
    // Write, Sync and Close are given only a descriptor, so the path is kept here for matching
    // against the faults.
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  ssize_t Write(int fd, const void* data, std::size_t size) override {
    if (const int error = Refusal(kWrite, paths_[fd])) return Fail(error);
    // Returns 0 without an error, which is what leads to "only wrote N of M bytes" instead of
    // "write error".
    if (written_ >= short_write) return 0;
    // The check above keeps the subtraction from wrapping. With short_write 10 the first write
    // takes 10 bytes and the next one returns 0.
    const ssize_t n = XmlFileSystem::Write(
        fd, data, std::min({size, short_write - written_, kChunk}));
    if (n > 0) written_ += static_cast<std::size_t>(n);
    return n;
  }
  int Sync(int fd) override {
    const int error = Refusal(kSync, paths_[fd]);
    return error ? Fail(error) : XmlFileSystem::Sync(fd);
  }
  // Closes even when refused: a process that stops loses its descriptors.
  int Close(int fd) override {
    const int error = Refusal(kClose, paths_[fd]);
    // Erased only after Refusal has used the path, which it takes by reference. The number may be
    // handed out again by the next open and must not keep the old path.
    paths_.erase(fd);
    const int result = XmlFileSystem::Close(fd);
    // Fail comes after the real close, so errno holds the scripted error and not one left by that
    // close.
    return error ? Fail(error) : result;
  }
  int Unlink(const char* path) override {
    const int error = Refusal(kUnlink, path);
    return error ? Fail(error) : XmlFileSystem::Unlink(path);
  }
  int Rename(const char* from, const char* to) override {
    // Faults match the source of a rename: target_ stands for the move to the backup, pending_ for
    // the move into place, backup_ for the move back.
    const int error = Refusal(kRename, from);
    return error ? Fail(error) : XmlFileSystem::Rename(from, to);
  }

 private:
  // The errno with which this call fails, or 0 to make it.
  int Refusal(Call call, const std::string& path) {
    // Compared before counting, so dies_at = 3 lets three calls through and refuses the fourth and
    // all later ones, the clean-up included.
    const bool stopped = dies_at >= 0 && calls >= dies_at;
    ++calls;
    if (stopped) return EIO;
    for (const Fault& fault : faults) {
      if (fault.call == call && fault.path == path) return fault.error;
    }
    return 0;
  }
  static int Fail(int error) {
    errno = error;
    return -1;
  }

  std::map<int, std::string> paths_;
  std::size_t written_ = 0;
};

class SaveFileAtomicTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  TempDir dir_;
  // The names are built from dir_, and members are initialised in the order of declaration, so
  // dir_ has to stay first.
  const std::string target_ = dir_.File("core.xml");
  const std::string pending_ = PendingFileName(target_);
  const std::string backup_ = BackupFileName(target_);
};

TEST_F(SaveFileAtomicTest, FirstSaveLeavesOnlyTheTarget) {
  XmlDocument document = NewDocument();
  xmltest::LogRecorder log;
  EXPECT_TRUE(SaveFileAtomic(document, target_, {.log = log.Function()}));
  EXPECT_EQ(ReadFile(target_), kNew);
  EXPECT_FALSE(Exists(pending_));
  EXPECT_FALSE(Exists(backup_));
  EXPECT_FALSE(document.Error());
  EXPECT_EQ(document.ErrorId(), 0);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(SaveFileAtomicTest, StalePendingAndBackupAreReplacedAndRemoved) {
  WriteFile(target_, kOld);
  WriteFile(backup_, kOlder);
  // Longer than the new text, so a pending file opened without being emptied would leave x's
  // behind the 95 new bytes.
  WriteFile(pending_, std::string(4096, 'x'));
  XmlDocument document = NewDocument();
  EXPECT_TRUE(SaveFileAtomic(document, target_));
  EXPECT_EQ(ReadFile(target_), kNew);
  EXPECT_FALSE(Exists(pending_));
  EXPECT_FALSE(Exists(backup_));
}

TEST_F(SaveFileAtomicTest, WritesTheIndentedPrintWithoutByteOrderMark) {
  XmlDocument document;
  document.Parse(
      "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>"
      "<a><b><c x='1'>text</c><!--note--></b></a>");
  ASSERT_FALSE(document.Error()) << document.ErrorDesc();
  ASSERT_TRUE(SaveFileAtomic(document, target_));
  EXPECT_EQ(ReadFile(target_),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<a>\n"
            "    <b>\n"
            "        <c x=\"1\">text</c>\n"
            "        <!--note-->\n"
            "    </b>\n"
            "</a>\n");
  // Saving must not give the document the file's name, as its nodes and name are left unchanged.
  EXPECT_STREQ(document.Value(), "");
}

TEST_F(SaveFileAtomicTest, EachFailureKeepsThePreviousTarget) {
  const std::string written = std::to_string(sizeof kNew - 1);
  using F = ScriptedFiles;
  // backup_kept splits the cases at the point where the stale backup is deleted: failures up to
  // there leave it untouched, while a failed rename comes after it is gone.
  const struct {
    const char* what;
    std::string message;
    bool backup_kept;
    std::size_t short_write;
    std::vector<ScriptedFiles::Fault> faults;
  } cases[] = {
      {"create",
       "create error 13 (Permission denied)",
       true,
       SIZE_MAX,
       {{F::kOpen, pending_, EACCES}}},
      {"write",
       "write error 28 (No space left on device)",
       true,
       SIZE_MAX,
       {{F::kWrite, pending_, ENOSPC}}},
      {"short write", "only wrote 10 of " + written + " bytes", true, 10, {}},
      {"sync",
       "sync error 5 (Input/output error)",
       true,
       SIZE_MAX,
       {{F::kSync, pending_, EIO}}},
      {"close",
       "close error 5 (Input/output error)",
       true,
       SIZE_MAX,
       {{F::kClose, pending_, EIO}}},
      {"write, then close",
       "write error 28 (No space left on device)",
       true,
       SIZE_MAX,
       {{F::kWrite, pending_, ENOSPC}, {F::kClose, pending_, EIO}}},
      {"stale backup",
       "xml file swap failed: cannot delete " + backup_ +
           ": Device or resource busy",
       true,
       SIZE_MAX,
       {{F::kUnlink, backup_, EBUSY}}},
      {"target to backup",
       "xml file swap failed: cannot rename " + target_ + " to " + backup_ +
           ": Permission denied",
       false,
       SIZE_MAX,
       {{F::kRename, target_, EACCES}}},
      {"pending to target",
       "xml file swap failed: cannot rename " + pending_ + " to " + target_ +
           ": Input/output error",
       false,
       SIZE_MAX,
       {{F::kRename, pending_, EIO}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(target_, kOld);
    WriteFile(backup_, kOlder);
    // A new object per case, because the count of written bytes runs on.
    ScriptedFiles files;
    files.faults = c.faults;
    files.short_write = c.short_write;
    xmltest::LogRecorder log;
    XmlDocument document = NewDocument();
    EXPECT_FALSE(SaveFileAtomic(document, target_,
                                {.files = &files, .log = log.Function()}));
    EXPECT_EQ(document.ErrorId(), kXmlErrorSaveFailed);
    EXPECT_EQ(document.ErrorDesc(), c.message);
    // A failed save sets the id and text but not the error flag, which stays as the parse left it.
    EXPECT_FALSE(document.Error());
    EXPECT_EQ(ReadFile(target_), kOld);
    EXPECT_FALSE(Exists(pending_));
    EXPECT_EQ(ReadFile(backup_), c.backup_kept
                                     ? std::optional<std::string>(kOlder)
                                     : std::nullopt);
    EXPECT_EQ(
        log.lines,
        (decltype(log.lines){{VZ_LEVEL_WARNING, target_ + ": " + c.message}}));
    std::remove(backup_.c_str());
  }
}

// The last rename fails and so does the move back: the old content waits
// under the backup's name, where the next load finds it, and both are said.
TEST_F(SaveFileAtomicTest, AFailedMoveBackIsSaidAndTheBackupKept) {
  WriteFile(target_, kOld);
  ScriptedFiles files;
  // The move of the target to the backup has target_ as its source and succeeds; both later
  // renames are refused.
  files.faults = {{ScriptedFiles::kRename, pending_, EIO},
                  {ScriptedFiles::kRename, backup_, EACCES}};
  xmltest::LogRecorder log;
  XmlDocument document = NewDocument();
  EXPECT_FALSE(SaveFileAtomic(document, target_,
                              {.files = &files, .log = log.Function()}));
  EXPECT_EQ(ReadFile(backup_), kOld);
  EXPECT_FALSE(Exists(pending_));
  const std::string failure = "xml file swap failed: cannot rename " +
                              pending_ + " to " + target_ +
                              ": Input/output error";
  // The failed move back is logged first, the failure of the save itself last.
  EXPECT_EQ(log.lines,
            (decltype(log.lines){
                {VZ_LEVEL_WARNING,
                 target_ + ": cannot move " + backup_ + " back to " + target_ +
                     ": Permission denied; the previous content stays there"},
                {VZ_LEVEL_WARNING, target_ + ": " + failure}}));
  XmlDocument loaded;
  EXPECT_TRUE(LoadFileWithBackup(loaded, target_));
  // Loading has put the old content back under the target's name, not just read it from the
  // backup.
  EXPECT_EQ(ReadFile(target_), kOld);
}

TEST_F(SaveFileAtomicTest, BackupThatCannotBeDeletedStopsTheSwap) {
  WriteFile(target_, kOld);
  ASSERT_EQ(mkdir(backup_.c_str(), 0755), 0);  // unlink() fails with EISDIR
  XmlDocument document = NewDocument();
  EXPECT_FALSE(SaveFileAtomic(document, target_));
  EXPECT_EQ(document.ErrorDesc(), "xml file swap failed: cannot delete " +
                                      backup_ + ": Is a directory");
  EXPECT_EQ(ReadFile(target_), kOld);
  EXPECT_FALSE(Exists(pending_));
  EXPECT_TRUE(std::filesystem::is_directory(backup_));
}

TEST_F(SaveFileAtomicTest, ReadOnlyDirectoryIsACreateError) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root writes into read-only directories; the create "
                    "failure is covered through the seam";
  }
  WriteFile(target_, kOld);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  XmlDocument document = NewDocument();
  const bool saved = SaveFileAtomic(document, target_);
  // The permission is restored before any check, since entries cannot be removed from a directory
  // without write permission.
  chmod(dir_.path().c_str(), 0755);
  EXPECT_FALSE(saved);
  EXPECT_EQ(document.ErrorId(), kXmlErrorSaveFailed);
  EXPECT_EQ(document.ErrorDesc(), "create error 13 (Permission denied)");
  EXPECT_EQ(ReadFile(target_), kOld);
}

TEST_F(SaveFileAtomicTest, UnsyncedDirectoryIsLoggedButTheSaveStands) {
  ScriptedFiles files;
  // Only the sync of the directory matches this path. By then the new file is in place, so the
  // save still returns true.
  files.faults = {{ScriptedFiles::kSync, dir_.path(), EIO}};
  xmltest::LogRecorder log;
  XmlDocument document = NewDocument();
  EXPECT_TRUE(SaveFileAtomic(document, target_,
                             {.files = &files, .log = log.Function()}));
  EXPECT_EQ(ReadFile(target_), kNew);
  EXPECT_EQ(document.ErrorId(), 0);
  EXPECT_EQ(log.lines,
            (decltype(log.lines){
                {VZ_LEVEL_WARNING,
                 target_ + ": directory sync error 5 (Input/output error)"}}));
}

// The process stops before the k-th file-system call of the save, for every
// k; the next start must load the old or the new content, never the older
// one of a stale backup.
TEST_F(SaveFileAtomicTest, StoppingAtAnyCallLeavesOldOrNewContent) {
  // A dry run without a fault, which counts the calls to be cut off below.
  ScriptedFiles counter;
  XmlDocument counted = NewDocument();
  ASSERT_TRUE(
      SaveFileAtomic(counted, dir_.File("count.xml"), {.files = &counter}));
  ASSERT_GE(counter.calls, 10);
  for (bool stale_files : {false, true}) {
    // Runs up to and including counter.calls, the round in which the new content is required.
    for (int k = 0; k <= counter.calls; ++k) {
      SCOPED_TRACE("stale files " + std::to_string(stale_files) +
                   ", stopped before call " + std::to_string(k));
      std::remove(backup_.c_str());
      std::remove(pending_.c_str());
      WriteFile(target_, kOld);
      if (stale_files) {
        WriteFile(backup_, kOlder);
        WriteFile(pending_, "<half");
      }
      ScriptedFiles files;
      files.dies_at = k;
      XmlDocument document = NewDocument();
      // The result is ignored: true and false are both right, depending on k.
      SaveFileAtomic(document, target_, {.files = &files});

      XmlDocument loaded;
      // Loads through the real file system, as a newly started process would.
      ASSERT_TRUE(LoadFileWithBackup(loaded, target_));
      const std::string content = xmltest::Print(loaded);
      EXPECT_TRUE(content == kOld || content == kNew) << content;
      if (k == counter.calls) {
        EXPECT_EQ(content, kNew);
      }
      EXPECT_FALSE(Exists(backup_));
    }
  }
}

}  // namespace

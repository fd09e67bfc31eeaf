// Loads and saves against files that are not small regular files, elements
// with many attributes, and settings files that do not load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "xml/atomic_save.h"
#include "xml/load_with_backup.h"
#include "xml/save_file_names.h"
#include "xml/xml_document.h"
#include "xml/xml_test_files.h"

using namespace vz;

namespace {

using xmltest::Exists;
using xmltest::ReadFile;
using xmltest::TempDir;
using xmltest::WriteFile;

// An element with `count` distinct attributes, `inside` the given markup.
std::string Attributes(int count, const std::string& before = "<r",
                       const std::string& after = "/>") {
  std::string text = before;
  // Numbered names keep the repeated-attribute error out of the way. Each attribute brings its own
  // leading space: Attributes(2) gives "<r a0='1' a1='1'/>".
  for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "='1'";
  return text + after;
}

// `levels` start tags, one inside the other.
std::string Open(int levels) {
  // No end tags are added, so the text suits only cases in which the parse stops at or before the
  // last of these tags.
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<e>";
  return text;
}

// A file of `size` bytes that takes no space, or nullopt where the file
// system cannot hold one.
std::optional<std::string> Sparse(const TempDir& dir, off_t size) {
  const std::string path = dir.File("sparse.xml");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // Growing an empty file this way leaves a hole that reads as zeros. It fails where the size
  // exceeds what the file system allows, which the caller turns into a skipped test.
  const bool made = ftruncate(fd, size) == 0;
  close(fd);
  if (!made) return std::nullopt;
  return path;
}

// Bound to a UNIX socket at `path`, which then exists as a socket file.
bool BindSocket(const std::string& path, int* fd) {
  *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the array is refused because the terminating NUL needs a byte too. The
  // descriptor is already stored in *fd, so the caller has to close it even when the result is
  // false.
  if (*fd < 0 || path.size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  // Binding alone creates the socket file; nobody has to listen on it.
  return bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST(XmlFileLimits, LoadRefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string directory = dir.File("dir.xml");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  // No writer ever opens it: a blocking open would never return.
  const std::string fifo = dir.File("fifo.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string limit = dir.File("limit.xml");
  const std::string over = dir.File("over.xml");
  // "<r>" and "</r>" take 3 + 4 = 7 bytes, so the text is exactly kMaxXmlFileBytes long.
  std::string text = "<r>" + std::string(kMaxXmlFileBytes - 7, 'x') + "</r>";
  WriteFile(limit, text);
  // A trailing space is still well-formed, so nothing but the size can make this file fail.
  WriteFile(over, text + " ");
  const std::string empty = dir.File("empty.xml");
  WriteFile(empty, "");

  const struct {
    const char* what;
    std::string path;
    // The refusals share one id, kXmlErrorSaveFailed, so the description is what tells a wrong
    // file type from an excessive size.
    int error;                // 0: loads
    const char* description;  // null: the library's own
  } cases[] = {
      {"directory", directory, kXmlErrorSaveFailed, kXmlNotRegularFileText},
      {"FIFO", fifo, kXmlErrorSaveFailed, kXmlNotRegularFileText},
      {"character device", "/dev/zero", kXmlErrorSaveFailed,
       kXmlNotRegularFileText},
      {"one byte over the limit", over, kXmlErrorSaveFailed,
       kXmlFileTooLargeText},
      {"exactly the limit", limit, 0, nullptr},
      {"empty", empty, TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, nullptr},
      {"missing", dir.File("missing.xml"), TiXmlBase::TIXML_ERROR_OPENING_FILE,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDocument document;
    EXPECT_EQ(document.LoadFile(c.path), c.error == 0);
    EXPECT_EQ(document.ErrorId(), c.error);
    EXPECT_EQ(document.Error(), c.error != 0);
    if (c.description != nullptr) {
      EXPECT_STREQ(document.ErrorDesc(), c.description);
    }
    // The FILE* form checks the same descriptor.
    const int fd = open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Opened without blocking because of the FIFO row. The missing file gives no descriptor, and
    // its row ends without the stream half.
    if (FILE* file = fd < 0 ? nullptr : fdopen(fd, "rb")) {
      XmlDocument from_stream;
      EXPECT_EQ(from_stream.LoadFile(file), c.error == 0);
      EXPECT_EQ(from_stream.ErrorId(), c.error);
      // The stream still belongs to the caller after LoadFile, so it is closed here, together with
      // its descriptor.
      std::fclose(file);
    }
  }
}

TEST(XmlFileLimits, SparseTebibyteIsRefusedUnread) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The shift is done in off_t because 1 << 40 does not fit an int.
  const std::optional<std::string> path = Sparse(dir, off_t{1} << 40);
  if (!path) GTEST_SKIP() << "no sparse files in " << dir.path();
  XmlDocument document;
  EXPECT_FALSE(document.LoadFile(*path));
  EXPECT_EQ(document.ErrorId(), kXmlErrorSaveFailed);
  // The text shows that the size was what refused the file; a parse of its zero bytes would have
  // ended in another error.
  EXPECT_STREQ(document.ErrorDesc(), kXmlFileTooLargeText);
}

TEST(XmlFileLimits, AttributesPerElementAreCapped) {
  // Built once and used in three rows: alone, inside a comment, and without its first two
  // characters, "<r", behind a start tag that repeats an attribute.
  const std::string many = Attributes(100000);
  const struct {
    const char* what;
    // The cap lies between 256 and 257 and counts per element: two children with 256 each still
    // load. Attribute-like text inside a comment does not count.
    std::string text;
    int error;
  } cases[] = {
      {"256 on the root", Attributes(256), 0},
      {"257 on the root", Attributes(257), kXmlErrorTooManyAttributes},
      {"257 on a child", Attributes(257, "<r><c", "/></r>"),
       kXmlErrorTooManyAttributes},
      {"257 on a start tag with content", Attributes(257, "<r", ">t</r>"),
       kXmlErrorTooManyAttributes},
      {"256 on each of many elements",
       "<r>" + Attributes(256, "<c") + Attributes(256, "<c") + "</r>", 0},
      {"100,000 on the root", many, kXmlErrorTooManyAttributes},
      {"inside a comment", "<r><!-- " + many + " --></r>", 0},
      // The parse stops at the earlier fault, which is the one reported.
      {"repeated attribute first", "<r b='1' b='2'" + many.substr(2),
       TiXmlBase::TIXML_ERROR_PARSING_ELEMENT},
      {"too deep first", Open(101) + Attributes(300), kXmlErrorNestedTooDeep},
      {"too many before too deep",
       "<r>" + Attributes(300, "<c", ">") + Open(101),
       kXmlErrorTooManyAttributes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDocument document;
    document.Parse(c.text.c_str());
    EXPECT_EQ(document.ErrorId(), c.error) << document.ErrorDesc();
    if (c.error == kXmlErrorTooManyAttributes) {
      EXPECT_TRUE(document.Error());
      EXPECT_STREQ(document.ErrorDesc(), kXmlTooManyAttributesText);
      // This error carries no position, so the row stays 0.
      EXPECT_EQ(document.ErrorRow(), 0);
      // No partial tree is left for a caller to mistake for the document.
      EXPECT_EQ(document.FirstChild(), nullptr);
    }
  }
}

// Saves a small document where the pending file or the target is something other than a regular
// file, and collects the log of each attempt for comparison.
class SaveRefusalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    document_.Parse("<settings version='2' />");
  }

  // Runs `save` with a log; the lines logged.
  std::vector<std::pair<int32_t, std::string>> Logged(
      const std::function<bool(const XmlEnv&)>& save, bool expected) {
    xmltest::LogRecorder log;
    // The result is checked here, so callers have only the lines left to compare.
    EXPECT_EQ(save({.log = log.Function()}), expected);
    return log.lines;
  }

  TempDir dir_;
  XmlDocument document_;
  // Built from dir_, and pending_ from this one, so the order of these members matters.
  const std::string target_ = dir_.File("core.xml");
  const std::string pending_ = PendingFileName(target_);
};

TEST_F(SaveRefusalTest, PendingFileThatIsNotRegularIsACreateError) {
  WriteFile(target_, "<old />\n");
  // The symbolic link of the last row points here. Its text must survive, which shows that the
  // save did not write through the link.
  const std::string elsewhere = dir_.File("elsewhere");
  WriteFile(elsewhere, "keep");
  const struct {
    const char* what;
    // Called right before the save, since the rows take turns at the same path. A failed assertion
    // inside it ends only the lambda, not the test.
    std::function<void()> make;
    int error;
  } cases[] = {
      {"FIFO without a reader",
       [&] { ASSERT_EQ(mkfifo(pending_.c_str(), 0600), 0); }, ENXIO},
      {"directory", [&] { ASSERT_EQ(mkdir(pending_.c_str(), 0700), 0); },
       EISDIR},
      {"symbolic link",
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), pending_.c_str()), 0); },
       ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const auto lines = Logged(
        [&](const XmlEnv& env) {
          return SaveFileAtomic(document_, target_, env);
        },
        false);
    // For the FIFO this gives "create error 6 (No such device or address)" on Linux.
    const std::string message = "create error " + std::to_string(c.error) +
                                " (" + std::strerror(c.error) + ")";
    EXPECT_STREQ(document_.ErrorDesc(), message.c_str());
    std::vector<std::pair<int32_t, std::string>> expected;
    // A directory cannot be removed in the clean-up, and that is said too.
    if (c.error == EISDIR) {
      expected.push_back({VZ_LEVEL_WARNING, target_ + ": cannot delete " +
                                                pending_ + ": Is a directory"});
    }
    // The failure itself comes last, after any line about the clean-up.
    expected.push_back({VZ_LEVEL_WARNING, target_ + ": " + message});
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(ReadFile(target_), "<old />\n");
    EXPECT_EQ(ReadFile(elsewhere), "keep");
    std::error_code ignored;
    // Removes the link itself, not the file it points to. The error_code form does not throw when
    // the save has already removed the entry.
    std::filesystem::remove(pending_, ignored);
  }
}

TEST_F(SaveRefusalTest, PendingFifoWithAReaderIsNotWrittenInto) {
  ASSERT_EQ(mkfifo(pending_.c_str(), 0600), 0);
  // With a reader present, a non-blocking open for writing succeeds instead of giving ENXIO. The
  // save then has to notice from the open descriptor that this is no regular file, hence EINVAL
  // (22) below.
  const int reader = open(pending_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(SaveFileAtomic(document_, target_));
  EXPECT_STREQ(document_.ErrorDesc(), "create error 22 (Invalid argument)");
  char byte;
  // A read gives 0 when the pipe is empty and has no writer. A descriptor still open for writing
  // would give -1 here, and written text would give 1.
  EXPECT_EQ(read(reader, &byte, 1), 0);  // no writer left, nothing written
  close(reader);
  EXPECT_FALSE(Exists(target_));
}

TEST_F(SaveRefusalTest, TargetThatIsNotRegularIsLeftAlone) {
  const std::string backup = BackupFileName(target_);
  // Stays -1 for the directory and the FIFO; the last row sets it. The descriptor is kept open
  // during the save, so the target is a socket in use.
  int socket_fd = -1;
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"directory", [&] { ASSERT_EQ(mkdir(target_.c_str(), 0700), 0); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(target_.c_str(), 0600), 0); }},
      {"socket", [&] { ASSERT_TRUE(BindSocket(target_, &socket_fd)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    struct stat before;
    // lstat describes the entry itself and would not follow a link.
    ASSERT_EQ(lstat(target_.c_str(), &before), 0);
    const auto lines = Logged(
        [&](const XmlEnv& env) {
          return SaveFileAtomic(document_, target_, env);
        },
        false);
    const std::string message =
        "xml file swap failed: " + target_ + " is not a regular file";
    EXPECT_EQ(document_.ErrorDesc(), message);
    EXPECT_EQ(lines,
              (decltype(lines){{VZ_LEVEL_WARNING, target_ + ": " + message}}));
    struct stat after;
    ASSERT_EQ(lstat(target_.c_str(), &after), 0);
    // The same inode number means that the target was not moved away and replaced by a new entry.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(Exists(pending_));
    EXPECT_FALSE(Exists(backup));
    if (socket_fd >= 0) close(socket_fd);
    std::error_code ignored;
    // Closing a socket does not delete its file, so the name is removed separately before the next
    // round.
    std::filesystem::remove(target_, ignored);
  }
}

TEST(LoadSettingsFile, AFileThatDoesNotLoadIsMovedAsideWithOneLine) {
  const char kGood[] = "<kDVR><Memory Throttling=\"0\" /></kDVR>\n";
  // The length is given because the text contains NUL bytes: 2 for the byte-order mark plus 4
  // characters of 2 bytes each. Without it the string would end at the first NUL, after 3 bytes.
  const std::string utf16("\xFF\xFE<\0k\0/\0>\0", 10);
  const struct {
    const char* what;
    // nullopt means that the file does not exist, which differs from "", an empty file: the first
    // counts as absent, the second is set aside.
    std::optional<std::string> target, backup, older_aside;
    SettingsLoad outcome;
    // Columns count from 1: in "<kDVR><Memory" the first tag fills columns 1 to 6, so column 8 is
    // the M where the unfinished name begins.
    const char* why;  // in the line; null: no line
  } cases[] = {
      {"loads", kGood, std::nullopt, std::nullopt, SettingsLoad::kLoaded,
       nullptr},
      {"nothing there", std::nullopt, std::nullopt, std::nullopt,
       SettingsLoad::kAbsent, nullptr},
      {"only an unparsable backup", std::nullopt, "<a>", std::nullopt,
       SettingsLoad::kAbsent, nullptr},
      {"unparsable", "<kDVR><Memory", std::nullopt, std::nullopt,
       SettingsLoad::kSetAside,
       "Failed to read Element name (line 1, column 8)"},
      {"UTF-16", utf16, std::nullopt, std::nullopt, SettingsLoad::kSetAside,
       "Error document empty."},
      {"DOCTYPE with an internal subset",
       "<!DOCTYPE kDVR [ <!ENTITY a 'b'> ]>\n" + std::string(kGood),
       std::nullopt, std::nullopt, SettingsLoad::kSetAside, "no element"},
      {"empty", "", std::nullopt, std::nullopt, SettingsLoad::kSetAside,
       "Error document empty."},
      {"older .bad replaced", "<kDVR>", std::nullopt, "older",
       SettingsLoad::kSetAside, "Error reading Element value."},
      {"unparsable, backup unparsable", "<kDVR>", "<a>", std::nullopt,
       SettingsLoad::kSetAside, "Error reading Element value."},
      {"unparsable, backup loads", "<kDVR>", kGood, std::nullopt,
       SettingsLoad::kLoaded, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per row, so a file set aside in one row cannot show up in the next.
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string target = dir.File("core.xml");
    const std::string backup = BackupFileName(target);
    const std::string aside = SetAsideFileName(target);
    if (c.target) WriteFile(target, *c.target);
    if (c.backup) WriteFile(backup, *c.backup);
    if (c.older_aside) WriteFile(aside, *c.older_aside);
    xmltest::LogRecorder log;
    XmlDocument document;
    EXPECT_EQ(LoadSettingsFile(document, target, {.log = log.Function()}),
              c.outcome);
    if (c.why == nullptr) {
      EXPECT_TRUE(log.lines.empty());
      // In the rows without a line no older .bad file exists, so this also checks that none was
      // created.
      EXPECT_EQ(ReadFile(aside), c.older_aside);
      continue;
    }
    // The bytes as they were, under the new name.
    EXPECT_FALSE(Exists(target));
    // In the row with an older .bad file this shows that its text was replaced by the target's.
    EXPECT_EQ(ReadFile(aside), c.target);
    // Stops the test when the count is wrong, as the next lines index the first entry.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, VZ_LEVEL_WARNING);
    EXPECT_EQ(log.lines[0].second,
              target + ": " + c.why + "; moved to " + aside);
  }
}

TEST(LoadSettingsFile, WhatCannotBeMovedAsideIsKept) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.File("core.xml");
  const std::string aside = SetAsideFileName(target);
  const struct {
    const char* what;
    std::function<void()> make;
    // The whole line. The part before the semicolon says why the load failed, the part after it
    // why the file stays where it is.
    std::string line;
  } cases[] = {
      {"directory", [&] { ASSERT_EQ(mkdir(target.c_str(), 0700), 0); },
       target + ": Not a regular file.; left in place, not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(target.c_str(), 0600), 0); },
       target + ": Not a regular file.; left in place, not a regular file"},
      // A directory cannot be replaced by a file.
      {"a directory in the way",
       [&] {
         WriteFile(target, "<kDVR>");
         ASSERT_EQ(mkdir(aside.c_str(), 0700), 0);
         // The entry keeps the directory from being empty. Renaming a file onto a directory fails
         // with EISDIR, the error 21 in the expected line.
         WriteFile(aside + "/x", "");
       },
       target +
           ": Error reading Element value.; left in place, cannot move it "
           "to " +
           aside + ": error 21 (Is a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    xmltest::LogRecorder log;
    XmlDocument document;
    // kKept differs from kSetAside in that the name is still taken by the old entry, which a
    // caller must not overwrite with defaults.
    EXPECT_EQ(LoadSettingsFile(document, target, {.log = log.Function()}),
              SettingsLoad::kKept);
    EXPECT_EQ(log.lines, (decltype(log.lines){{VZ_LEVEL_WARNING, c.line}}));
    EXPECT_TRUE(Exists(target));
    std::error_code ignored;
    // remove_all, because a row may leave a directory with a file in it; a name that does not
    // exist is no error.
    std::filesystem::remove_all(target, ignored);
    std::filesystem::remove_all(aside, ignored);
  }
}

}  // namespace

// Opens (or reads) of one path fail with `error`; everything else is real.
class FailingFiles : public XmlFileSystem {
 public:
  FailingFiles(std::string path, int error, bool on_read)
      : path_(std::move(path)), error_(error), on_read_(on_read) {}

  int Open(const char* path, int flags, mode_t mode) override {
    if (path == path_ && !on_read_) {
      // A failing system call returns -1 and leaves the reason in errno, and the expected log
      // lines contain the text for it.
      errno = error_;
      return -1;
    }
    const int fd = XmlFileSystem::Open(path, flags, mode);
    // Pread sees only descriptors, so the one belonging to path_ is remembered. In open mode this
    // line is not reached for path_, and reads stay real.
    if (path == path_) failing_fd_ = fd;
    return fd;
  }
  ssize_t Pread(int fd, void* data, std::size_t size, off_t offset) override {
    // The first test keeps an invalid descriptor of -1 from matching the -1 that stands for none.
    if (fd >= 0 && fd == failing_fd_) {
      errno = error_;
      return -1;
    }
    return XmlFileSystem::Pread(fd, data, size, offset);
  }
  int Close(int fd) override {
    // The system hands out the lowest free number, so the next file opened may get this one.
    // Without the reset, reads of that file would fail as well.
    if (fd == failing_fd_) failing_fd_ = -1;
    return XmlFileSystem::Close(fd);
  }

 private:
  const std::string path_;
  const int error_;
  const bool on_read_;
  int failing_fd_ = -1;
};

// A settings file that is there but cannot be opened or read now says
// nothing of its content: it and its backup stay byte for byte, nothing is
// set aside, and the caller is told to keep it.
TEST(LoadSettingsFile, AFileThatCannotBeReadNowIsKeptUntouched) {
  const char kGood[] = "<kDVR><Memory Throttling=\"0\" /></kDVR>\n";
  // Does not parse, so as a target it makes the load turn to the backup, and as a backup it could
  // not replace the target.
  const char kBroken[] = "<kDVR>";
  const struct {
    const char* what;
    std::optional<std::string> target, backup;
    // In both rows that set it the backup holds good values. A missing or broken target must then
    // give kKept, not kAbsent or kSetAside, because the values may be readable at the next start.
    bool backup_fails;  // else the target's open or read fails
    bool on_read;
    // Passed to the failing call as errno, and turned into text again for the expected line.
    int error;
  } cases[] = {
      {"EMFILE", kGood, std::nullopt, false, false, EMFILE},
      {"ENFILE", kGood, std::nullopt, false, false, ENFILE},
      {"ENOMEM", kGood, std::nullopt, false, false, ENOMEM},
      {"EACCES", kGood, std::nullopt, false, false, EACCES},
      {"EIO on open", kGood, std::nullopt, false, false, EIO},
      {"EIO on read", kGood, std::nullopt, false, true, EIO},
      // The backup would be older than what cannot be read.
      {"EMFILE, a backup there", kGood, kBroken, false, false, EMFILE},
      // Writing the defaults would delete the backup that holds the values.
      {"no target, backup EMFILE", std::nullopt, kGood, true, false, EMFILE},
      {"unparsable target, backup EIO", kBroken, kGood, true, true, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string target = dir.File("core.xml");
    const std::string backup = BackupFileName(target);
    if (c.target) WriteFile(target, *c.target);
    if (c.backup) WriteFile(backup, *c.backup);
    // The log line names the file that could not be read, which is the backup in the last two
    // rows, not the target that was asked for.
    const std::string failing = c.backup_fails ? backup : target;
    FailingFiles files(failing, c.error, c.on_read);
    xmltest::LogRecorder log;
    XmlDocument document;
    EXPECT_EQ(LoadSettingsFile(document, target,
                               {.files = &files, .log = log.Function()}),
              SettingsLoad::kKept);
    // For the row without a target this compares nullopt with nullopt: the load must not create
    // the file or move the backup into its place.
    EXPECT_EQ(ReadFile(target), c.target);
    EXPECT_EQ(ReadFile(backup), c.backup);
    EXPECT_FALSE(Exists(SetAsideFileName(target)));
    // For EMFILE this gives "Failed to open file: Too many open files".
    const std::string why =
        std::string(c.on_read ? "Failed to read file" : "Failed to open file") +
        ": " + std::strerror(c.error);
    EXPECT_EQ(
        log.lines,
        (decltype(log.lines){
            {VZ_LEVEL_WARNING, failing + ": " + why +
                                   "; left in place and not rewritten, the "
                                   "defaults apply for this start"}}));
  }
}

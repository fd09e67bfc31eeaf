#include "plugins/plugin_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <fstream>

using namespace vz;

namespace {

namespace fs = boost::filesystem;

// Several pairs appear in both directions, since a comparison that answered true both ways would
// break a sort. The equal and the both-first rows must be false for the same reason.
TEST(PluginLoadsBefore, QorlanFirstThenComponentWiseBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool aFirst;
  };
  const Case cases[] = {
      {"/x/plugins/b.so", "/x/plugins/a.so", false},
      {"/x/plugins/a.so", "/x/plugins/b.so", true},
      {"/x/plugins/Z.so", "/x/plugins/a.so", true},  // bytes, not letters
      {"/x/plugins/z.so", "/x/protected-plugins/a.so", true},
      {"/x/protected-plugins/a.so", "/x/plugins/z.so", false},
      {"/x/protected-plugins/qorlan.so", "/x/plugins/a.so", true},
      {"/x/plugins/a.so", "/x/protected-plugins/my-qorlan.so", false},
      {"/x/plugins/Qorlan.so", "/x/plugins/a.so", true},   // 'Q' < 'a'
      {"/x/plugins/b.so", "/x/plugins/Qorlan.so", false},  // case-sensitive
      {"/qorlan/a.so", "/qorlan/b.so", false},  // both first: equivalent
      {"/qorlan/b.so", "/qorlan/a.so", false},
      // Component-wise: "b" < "b-c" though '-' < '/' as bytes.
      {"/x/b/c.so", "/x/b-c/a.so", true},
      {"/x/b-c/a.so", "/x/b/c.so", false},
      {"/x/a.so", "/x/a.so", false},
      // Bytes above 0x7F sort after ASCII.
      {"/x/\xc3\xa9.so", "/x/z.so", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PluginLoadsBefore(c.a, c.b), c.aFirst) << c.a << " vs " << c.b;
  }
}

TEST(SortForLoading, TheOrderOfAStableSortByPluginLoadsBefore) {
  // Equal ranks (two "qorlan" paths, a path twice) keep their order.
  const std::vector<fs::path> paths = {
      "/x/plugins/b.so",      "/x/protected-plugins/a.so",
      "/qorlan/b.so",         "/x/plugins/Z.so",
      "/x/b-c/a.so",          "/x/b/c.so",
      "/qorlan/a.so",         "/x/plugins/a.so",
      "/x/\xc3\xa9.so",       "/x/plugins/my-qorlan.so",
      "/x/plugins/a.so",      "/x/z.so",
      "relative/a.so",        "/x//plugins/c.so",
      "/x/plugins/Qorlan.so", "/x/plugins/",
  };
  std::vector<fs::path> expected = paths;
  std::stable_sort(expected.begin(), expected.end(), PluginLoadsBefore);
  std::vector<fs::path> sorted = paths;
  SortForLoading(sorted);
  ASSERT_EQ(sorted.size(), expected.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(sorted[i].string(), expected[i].string()) << i;
  }
  std::vector<fs::path> none;
  SortForLoading(none);
  EXPECT_TRUE(none.empty());
}

// Only the last extension is dropped, so the dot inside "Camera.Driver" survives, and a name
// without an extension is kept whole.
TEST(PluginShortName, StemLowerCasedByteByByte) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/x/plugins/Camera.Driver.so", "camera.driver"},
      {"/x/plugins/Foo.so", "foo"},
      {"ABC_xyz-09.so", "abc_xyz-09"},
      {"/x/\xc3\x89T\xc3\x89.so", "\xc3\x89t\xc3\x89"},  // only A-Z change
      {"/x/noext", "noext"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PluginShortName(c.path), c.name) << c.path;
  }
}

class ScanPluginDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each % becomes a random hex digit, so tests running at the same time do not share a
    // directory.
    dir_ = fs::temp_directory_path() / fs::unique_path("vzscan-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  std::vector<std::string> ScanNames(const fs::path& directory) {
    std::vector<fs::path> list;
    ScanPluginDirectory(directory, ".so", list);
    std::vector<std::string> names;
    for (const fs::path& path : list) {
      // Entries must carry the directory as it was passed in: when that is a link, the paths start
      // with the link and not with its target.
      EXPECT_EQ(path.parent_path(), directory);
      names.push_back(path.filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(ScanPluginDirectoryTest, TakesRegularFilesAndLinksToThemEndingInSo) {
  for (const char* name : {"a.so", "libfoo.so.1", "foo.SO", "so", "a.so.bak",
                           "b.so", "notes.txt"}) {
    Touch(name);
  }
  // A directory whose own name ends in .so must be skipped by its type, and the file inside it
  // must not be reached.
  fs::create_directory(dir_ / "bar.so");
  std::ofstream(dir_ / "bar.so" / "inner.so") << "x";  // one level only
  Touch("target.bin");
  // The extension is taken from the link's name and the file type from its target, so x.so counts
  // although target.bin would not.
  fs::create_symlink(dir_ / "target.bin", dir_ / "x.so");
  // Following this link finds nothing, so the entry is skipped and the scan goes on to the others.
  fs::create_symlink(dir_ / "missing.bin", dir_ / "dangling.so");
  fs::create_symlink(dir_ / "bar.so", dir_ / "dirlink.so");

  EXPECT_EQ(ScanNames(dir_),
            (std::vector<std::string>{"a.so", "b.so", "x.so"}));
}

TEST_F(ScanPluginDirectoryTest, AppendsAndIgnoresWhatIsNoDirectory) {
  Touch("a.so");
  std::vector<fs::path> list{"/kept/first.so"};
  ScanPluginDirectory(dir_ / "missing", ".so", list);
  ScanPluginDirectory(dir_ / "a.so", ".so", list);  // a file, not a directory
  // A size of one shows that neither failed scan cleared the list or added to it. The assertions
  // on size are fatal because the elements are indexed below.
  ASSERT_EQ(list.size(), 1u);
  ScanPluginDirectory(dir_, ".so", list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "/kept/first.so");
  EXPECT_EQ(list[1], dir_ / "a.so");
}

TEST_F(ScanPluginDirectoryTest, FollowsALinkToTheDirectory) {
  Touch("a.so");
  // The link lies beside dir_, not inside it, so TearDown does not reach it and the test removes
  // it itself. Removing a link leaves its target alone.
  fs::path link = dir_.string() + "-link";
  fs::create_symlink(dir_, link);
  EXPECT_EQ(ScanNames(link), (std::vector<std::string>{"a.so"}));
  fs::remove(link);
}

}  // namespace

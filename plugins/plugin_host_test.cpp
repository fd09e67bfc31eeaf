// The host over a fake loader: which files it opens and in which order, what
// it does with a library it refuses, the close and unload order and which
// libraries it unmaps. The files are real (the host scans real directories);
// the libraries behind them are tables of this test.
#include "plugins/plugin_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <array>
#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "log/module_names.h"

using namespace vz;

namespace {

namespace fs = boost::filesystem;

// What one fake library does.
struct Library {
  std::string openError;  // not empty: the open fails with this reason
  // Clearing this makes the symbol lookup return null, as for a library that does not export Load.
  bool hasLoad = true;
  bool hasClose = true;
  int32_t loadReturn = 0;
  int32_t loadError = 0;
  uint32_t pluginId = 0;
  // FakeLoad passes this to the host in the plugin's load output.
  uint32_t closeKey = 0;
  int32_t ioctlReturn = 0;
  // Set by the fixture and the fake loader.
  std::string name;
  // Index into kEntries and the template argument of this library's functions. The -1 matches none
  // of them until Add assigns a slot.
  int slot = -1;
  // Counted so that the fake loader can fail a test that closes a library more often than it was
  // opened.
  int opens = 0;
  int closes = 0;
};

// What the fake libraries and the fake loader saw, in order, and the lines
// the host logged. One test at a time.
struct World {
  // The fake loader hands out the raw Library pointer as the handle, so entries must stay here
  // while the host uses them.
  std::map<std::string, std::unique_ptr<Library>> libraries;  // by path
  std::vector<std::string> calls;
  std::vector<std::string> logs;
};
// A global because the plugin entry points carry no argument that could lead back to the fixture.
// Set in SetUp and cleared in TearDown.
World* world = nullptr;

// An unknown slot fails the test but still returns a dummy, since the caller needs a reference to
// something.
Library& InSlot(int slot) {
  for (auto& [path, library] : world->libraries) {
    if (library->slot == slot) return *library;
  }
  ADD_FAILURE() << "no library in slot " << slot;
  static Library none;
  return none;
}

// An entry point is not told which library it belongs to, so each slot gets its own instantiation
// and N says which one was called.
template <int N>
int32_t FakeLoad(void*, void* out) {
  Library& library = InSlot(N);
  world->calls.push_back("load " + library.name);
  auto& info = *static_cast<_LoadParmsOut*>(out);
  info.pluginId = library.pluginId;
  // The close key travels in element 5 of the masks; the test of the closing order depends on
  // this.
  info.subscriptionMasks[5] = library.closeKey;
  info.error = library.loadError;
  return library.loadReturn;
}
template <int N>
int32_t FakeClose(void*, void*) {
  world->calls.push_back("close " + InSlot(N).name);
  return 0;
}
template <int N>
int32_t FakeUnload(void*, void*) {
  world->calls.push_back("unload " + InSlot(N).name);
  return 0;
}
// Records the code and exactly `length` bytes of the data, so a test sees whether the length was
// passed on. The data need not end in a zero byte.
template <int N>
int32_t FakeIoctl(void* in, void*) {
  const auto& block = *static_cast<_IoctlParmsIn*>(in);
  Library& library = InSlot(N);
  world->calls.push_back(
      "ioctl " + library.name + " " + std::to_string(block.code) + " " +
      std::string(static_cast<const char*>(block.data), block.length));
  return library.ioctlReturn;
}

struct Entries {
  PluginEntryPoint load, close, unload, ioctl;
};
// The most libraries one test can add. Add checks it, because a higher slot would index past
// kEntries.
constexpr int kSlots = 12;
// Expands to one row per slot: row 2 holds FakeLoad<2>, FakeClose<2>, FakeUnload<2> and
// FakeIoctl<2>.
template <int... N>
constexpr std::array<Entries, sizeof...(N)> MakeEntries(
    std::integer_sequence<int, N...>) {
  return {{{FakeLoad<N>, FakeClose<N>, FakeUnload<N>, FakeIoctl<N>}...}};
}
constexpr std::array<Entries, kSlots> kEntries =
    MakeEntries(std::make_integer_sequence<int, kSlots>());

// Stands in for the core's event entry, which the host logs through, and keeps just the text of
// each line.
int32_t RecordLog(_EventParmsIn* in, _EventParmsOut*) {
  world->logs.push_back(static_cast<const char*>(in->data));
  return 0;
}

// The host's lines, as the logger writes them.
class WorldSink : public LogSink {
 public:
  void Write(uint32_t, int32_t, const char* text) override {
    world->logs.push_back(text);
  }
};

// Uses the Library pointer itself as the library handle, and notes opens and closes in the same
// list as the plugin calls, so tests can check the order between them.
class FakeLoader : public PluginLoader {
 public:
  void* Open(const std::string& path, std::string& error) override {
    auto found = world->libraries.find(path);
    if (found == world->libraries.end()) {
      // Makes a test fail when the scan lets through something it should skip, such as a directory
      // or a FIFO.
      ADD_FAILURE() << "opened " << path << ", which is no fake library";
      error = "no such fake";
      return nullptr;
    }
    Library& library = *found->second;
    // Noted before the failure check, so an open that fails also appears in `calls`.
    world->calls.push_back("open " + library.name);
    if (!library.openError.empty()) {
      error = library.openError;
      return nullptr;
    }
    ++library.opens;
    return &library;
  }
  void* Symbol(void* handle, const char* name) override {
    const Library& library = *static_cast<Library*>(handle);
    const Entries& entries = kEntries[library.slot];
    const std::string symbol = name;
    if (symbol == "Load") {
      return library.hasLoad ? reinterpret_cast<void*>(entries.load) : nullptr;
    }
    if (symbol == "Close") {
      return library.hasClose ? reinterpret_cast<void*>(entries.close)
                              : nullptr;
    }
    if (symbol == "Unload") return reinterpret_cast<void*>(entries.unload);
    if (symbol == "IOCTL") return reinterpret_cast<void*>(entries.ioctl);
    // Open, Read, Write and Seek end up here, so the fakes lack them and OpenPlugins calls nothing
    // in them.
    return nullptr;
  }
  void Close(void* handle) override {
    Library& library = *static_cast<Library*>(handle);
    world->calls.push_back("dlclose " + library.name);
    // Checked before counting: with one open, the first close sees 0 < 1 and a second would see 1
    // < 1 and fail.
    EXPECT_LT(library.closes, library.opens) << library.name;
    ++library.closes;
  }
};

class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = &world_;
    // Each % becomes a random hexadecimal digit, which keeps tests running at the same time out of
    // each other's directories.
    home_ = fs::temp_directory_path() / fs::unique_path("vzhost-%%%%-%%%%");
    fs::create_directories(home_ / "plugins");
    fs::create_directories(home_ / "protected-plugins");
    // The report goes to the working directory.
    oldDirectory_ = fs::current_path();
    fs::current_path(home_);
  }
  void TearDown() override {
    // The host goes first, while the world and the fixture members its callbacks use still exist.
    host_.reset();
    // Leaves the temporary directory before it is deleted.
    fs::current_path(oldDirectory_);
    fs::remove_all(home_);
    world = nullptr;
  }

  // A library file `path` under the home directory that behaves as `library`.
  void Add(const std::string& path, Library library) {
    // The scan needs a real regular file with this name; the fake loader never reads what is in
    // it.
    std::ofstream(home_ / path) << "not really a library";
    library.name = fs::path(path).filename().string();
    // The number of libraries added so far, so slots run 0, 1, 2 in the order of the Add calls.
    library.slot = static_cast<int>(world_.libraries.size());
    ASSERT_LT(library.slot, kSlots);
    // The key has to be the very path string the host will pass to Open: the home directory joined
    // with `path`.
    world_.libraries[(home_ / path).string()] =
        std::make_unique<Library>(std::move(library));
  }

  PluginHost& Host() {
    if (host_ == nullptr) {
      host_ = std::make_unique<PluginHost>(
          (home_ / "vuzozor").string(), moduleNames_, logger_, &coreHandle_,
          RecordLog,
          [this](const TiXmlDocument& document, uint32_t kinds) {
            TiXmlPrinter printer;
            document.Accept(&printer);
            reports_.push_back(printer.CStr());
            EXPECT_EQ(kinds, VZ_KIND_CONFIG);
          },
          std::make_unique<FakeLoader>());
    }
    return *host_;
  }

  std::vector<std::string> ListNames() {
    std::vector<std::string> names;
    Host().plugins().ForEach([&](const PLUGININFO& plugin) {
      names.push_back(plugin.fileName);
      return true;
    });
    return names;
  }

  // Compares whole lines, so a changed wording or number makes it false.
  bool Logged(const std::string& text) const {
    for (const std::string& line : world_.logs) {
      if (line == text) return true;
    }
    return false;
  }

  World world_;
  std::vector<std::string>& calls_ = world_.calls;
  std::vector<std::string> reports_;
  ModuleNames moduleNames_;
  WorldSink sink_;
  Logger logger_{sink_};
  fs::path home_;

 private:
  std::unique_ptr<PluginHost> host_;
  // Only its address is used, as a core handle that is not null; the fakes never read it.
  int coreHandle_ = 0;
  fs::path oldDirectory_;
};

// A library with the default behaviour: it opens, its Load succeeds and it has a Close.
Library Plugin(uint32_t id, uint32_t closeKey = 0) {
  Library library;
  library.pluginId = id;
  library.closeKey = closeKey;
  return library;
}

TEST_F(PluginHostTest, LoadsTheProtectedNameFirstThenInPathOrder) {
  // The host asserts that its main-thread methods run in this role, so the test takes it on for
  // its whole length.
  ScopedThreadRole role(mainThreadRole);
  Add("plugins/b.so", Plugin(0x00100000));
  Add("plugins/A.so", Plugin(0x00110000));
  Add("plugins/head.so", Plugin(VZ_HEAD_PLUGIN_ID));
  Add("protected-plugins/c.so", Plugin(0x00120000));
  Add("protected-plugins/x-qorlan.so", Plugin(0x00130000));
  // Never opened: a FIFO would hold the start-up up, a directory is no file.
  ASSERT_EQ(mkfifo((home_ / "plugins/fifo.so").c_str(), 0600), 0);
  fs::create_directory(home_ / "plugins/dir.so");
  std::ofstream(home_ / "plugins/notes.txt") << "x";

  // Eight entries lie in the two directories; the FIFO, the directory and notes.txt are skipped,
  // which leaves five.
  EXPECT_EQ(Host().LoadPlugins(), 5u);

  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "open x-qorlan.so", "load x-qorlan.so", "open A.so",
                        "load A.so", "open b.so", "load b.so", "open head.so",
                        "load head.so", "open c.so", "load c.so"}));
  // The head plugin goes before those loaded earlier.
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"head.so", "x-qorlan.so",
                                                   "A.so", "b.so", "c.so"}));
  // One more than the longest shown name, for the terminating zero.
  char shown[ModuleNames::kShownLength + 1];
  moduleNames_.CopyShownName(0x00110000, shown);
  EXPECT_STREQ(shown, "a");
}

TEST_F(PluginHostTest, RefusedLibrariesAreLoggedAndOnlyUnrunOnesUnmapped) {
  ScopedThreadRole role(mainThreadRole);
  Library broken;
  broken.openError = "bad.so: invalid ELF header";
  Add("plugins/bad.so", broken);
  Library noLoad;
  noLoad.hasLoad = false;
  Add("plugins/c-noload.so", noLoad);
  Library returns = Plugin(0x00210000);
  returns.loadReturn = 1;
  Add("plugins/d-returns.so", returns);
  Library errs = Plugin(0x00220000);
  errs.loadError = 5;
  Add("plugins/e-error.so", errs);
  Add("plugins/a-good.so", Plugin(0x00200000));
  Add("plugins/f-twin.so", Plugin(0x00200000));
  // Identifiers no plugin may have, whether or not the host named the core.
  Add("plugins/g-zero.so", Plugin(0));
  Add("plugins/h-core.so", Plugin(VZ_CORE_MODULE_ID));

  EXPECT_EQ(Host().LoadPlugins(), 1u);
  Host().OpenPlugins(
      [](std::string& fileName, std::string& version) {
        fileName = "rodere";
        version = "2.1";
      },
      "19.1");
  Host().ClosePlugins();
  Host().UnloadPlugins();

  // A library whose Load ran may have left threads in its code.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{
                "open a-good.so", "load a-good.so", "open bad.so",
                "open c-noload.so", "dlclose c-noload.so", "open d-returns.so",
                "load d-returns.so", "open e-error.so", "load e-error.so",
                "open f-twin.so", "load f-twin.so", "open g-zero.so",
                "load g-zero.so", "open h-core.so", "load h-core.so",
                "close a-good.so", "unload a-good.so", "dlclose a-good.so"}));
  const char* const lines[] = {
      "Core: Failed to load plugin 'bad.so': bad.so: invalid ELF header",
      "Core: Failed to load plugin: c-noload.so (missing symbol)",
      "plugin d-returns.so load returned 1 error 0",
      "plugin e-error.so load returned 0 error 5",
      "plugin f-twin.so ID 0x00200000 already loaded",
      "plugin g-zero.so ID 0x00000000 is reserved",
      "plugin h-core.so ID 0x80000000 already loaded",
  };
  for (const char* line : lines) EXPECT_TRUE(Logged(line)) << line;

  // Only the file that did not open is reported as failed, with its reason.
  ASSERT_EQ(reports_.size(), 1u);
  const std::string& report = reports_[0];
  EXPECT_NE(report.find("<Module ID=\"1\" Name=\"bad.so\" Version=\"bad.so: "
                        "invalid ELF header\" />"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Filename=\"bad.so\" Opened=\"1\" LoadTimeMs=\"0\" "
                        "OpenTimeMs=\"0\" OpenCode=\"79\""),
            std::string::npos);
  for (const char* name :
       {"c-noload", "d-returns", "e-error", "f-twin", "g-zero", "h-core"}) {
    EXPECT_EQ(report.find(name), std::string::npos) << name;
  }
  EXPECT_NE(report.find("Filename=\"rodere\" Version=\"2.1\""),
            std::string::npos);
  EXPECT_NE(report.find("Name=\"Core\" Version=\"19.1\""), std::string::npos);
  std::ifstream saved("plugins.xml");
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find("Name=\"bad.so\""), std::string::npos);
}

TEST_F(PluginHostTest, ClosesByDescendingKeyAndKeepsTheResidentMapped) {
  ScopedThreadRole role(mainThreadRole);
  Add("plugins/a.so", Plugin(0x00300000, 1));
  // Read as a signed number this key would be negative and close last; the test expects it first.
  Add("plugins/b.so", Plugin(0x00310000, 0x80000000));  // unsigned: largest
  Add("plugins/c.so", Plugin(0x00320000, 5));
  // The same key as c.so, so the two are expected to stay in load order.
  Add("plugins/d-resident.so", Plugin(VZ_RESIDENT_PLUGIN_ID, 5));
  // Key 7 places it between b.so and c.so. It is missing from the expected closes but present, in
  // that place, in the unloads.
  Library noClose = Plugin(0x00330000, 7);
  noClose.hasClose = false;
  Add("plugins/e-noclose.so", noClose);
  ASSERT_EQ(Host().LoadPlugins(), 5u);
  // Passes an empty function, which covers a run with no supervisor to name.
  Host().OpenPlugins(nullptr, "1");
  calls_.clear();

  Host().ClosePlugins();
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"close b.so", "close c.so",
                                      "close d-resident.so", "close a.so"}));
  calls_.clear();
  Host().UnloadPlugins();
  // Keys in order 0x80000000, 7, 5, 5, 1. Only d-resident.so has an unload with no dlclose after
  // it.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{
                "unload b.so", "dlclose b.so", "unload e-noclose.so",
                "dlclose e-noclose.so", "unload c.so", "dlclose c.so",
                "unload d-resident.so", "unload a.so", "dlclose a.so"}));
  EXPECT_TRUE(ListNames().empty());
  // Nothing is left to close or unmap a second time.
  calls_.clear();
  Host().ClosePlugins();
  Host().UnloadPlugins();
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PluginHostTest, ForwardsToTheFirstPluginWithTheNumber) {
  // This ID and b.so's differ only in their low bits and share the number 0x045; a.so is loaded
  // first, so it gets the packet.
  Library failing = Plugin(0x00450001);
  failing.ioctlReturn = 3;
  Add("plugins/a.so", failing);
  Add("plugins/b.so", Plugin(0x00450002));  // the same number, later
  Add("plugins/c.so", Plugin(0x00460000));
  {
    // The inner blocks end one role before the next begins: loading needs the main-thread role,
    // forwarding the I/O one.
    ScopedThreadRole role(mainThreadRole);
    ASSERT_EQ(Host().LoadPlugins(), 3u);
  }
  calls_.clear();
  {
    ScopedThreadRole role(ioThreadRole);
    const uint8_t packet[] = {'p', 'k', 't'};
    Host().ForwardPacket(packet, sizeof packet, 0x045);
    // Sends two of the three bytes, so "pk" must arrive and not "pkt".
    Host().ForwardPacket(packet, 2, 0x046);
    Host().ForwardPacket(packet, sizeof packet, 0x047);  // nobody: dropped
  }
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"ioctl a.so 4 pkt", "ioctl c.so 4 pk"}));
  // The plugin's failure is only logged; ForwardPacket returns nothing to its caller.
  EXPECT_TRUE(Logged("plugin a.so ipc ioctl returned 3 error 0"));
  ScopedThreadRole role(mainThreadRole);
  Host().UnloadPlugins();
}

}  // namespace

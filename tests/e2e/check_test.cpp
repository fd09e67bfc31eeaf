// vuzozor --check and --check --print: the settings files and plugin files of
// a real installation, looked at without a core, and nothing written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"

namespace vz::vztest {
namespace {

namespace fs = std::filesystem;

// Every file under `root` with its bytes and modification time; a file
// written, created, removed or renamed shows as a difference.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Keyed by path, so a renamed file shows as one entry gone and another new. Directories get
  // entries too, and their own modification time moves when something inside is created or
  // removed.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root);
       it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes a symbolic link itself, not its target, so replacing a link shows even where
    // both lead to the same file.
    struct stat info {};
    if (lstat(it->path().c_str(), &info) != 0) continue;
    std::string state = std::to_string(info.st_mode) + " " +
                        std::to_string(info.st_mtim.tv_sec) + "." +
                        std::to_string(info.st_mtim.tv_nsec);
    // Bytes are read from regular files under 4 MiB (4194304 bytes) only; larger ones are compared
    // by mode and time alone. Opening a FIFO here would wait for a writer.
    if (S_ISREG(info.st_mode) && info.st_size < (4 << 20)) {
      std::ifstream in(it->path().string(), std::ios::binary);
      state += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    tree[it->path().string()] = state;
  }
  return tree;
}

// What one finished run left behind: its exit status, its standard output cut at newlines, and its
// standard error uncut.
struct CheckRun {
  int status;
  std::vector<std::string> lines;
  std::string errors;
};

// Waits for the process to exit before reading its output, so the lines belong to a finished run.
// The arguments replace the default as a whole: a caller that passes its own must include --check.
CheckRun RunCheck(const CoreSandbox& sandbox,
                  std::vector<std::string> args = {"--check"}) {
  CoreProcess check(sandbox, {.args = std::move(args)});
  CheckRun run;
  run.status = check.WaitExit(kLongWait);
  std::istringstream out(check.Output());
  // getline drops the newline: no output gives no lines, a blank line counts as one, and a last
  // line without a newline is still kept.
  for (std::string line; std::getline(out, line);) run.lines.push_back(line);
  run.errors = check.Errors();
  return run;
}

// Nested(2) gives "<a><a></a></a>". The tags balance, so depth is all a parser can object to;
// inside kDVR, Nested(100) makes 101 levels.
std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<a>";
  for (int i = 0; i < levels; ++i) text += "</a>";
  return text;
}

// Runs every case in a sandbox of its own and wants exactly the listed lines, product.xml's before
// core.xml's. Values sit at the edges: ID -2147483648 is the lowest allowed and gets no line,
// while IntervalMs 999 is one below its minimum and gets one.
TEST(Check, EachProblemOfTheSettingsFilesIsOneLine) {
  // The outer vector has one entry for each expected output line, the inner one the texts that
  // line must contain. Where the parser's own wording comes in between, a case lists only the text
  // around it.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // in the working folder
    // Each line in order, as the texts it must hold (mostly the whole line).
    std::vector<std::vector<std::string>> lines;
  } cases[] = {
      {"misspelt attribute",
       {{"core.xml", "<kDVR><Memory Throtling=\"0\"/></kDVR>"}},
       {{"core.xml: Memory Throtling: unknown attribute"}}},
      {"values",
       {{"core.xml",
         "<kDVR Delta=\"x\"><Memory ID=\"-2147483648\" Throttling=\"yes\"/>"
         "<Statistics IntervalMs=\"999\"/></kDVR>"}},
       {{"core.xml: kDVR Delta: \"x\" is not a number from -2147483648 to "
         "2147483647"},
        {"core.xml: Memory Throttling: \"yes\" is not a number from 0 to 1"},
        {"core.xml: Statistics IntervalMs: \"999\" is not a number from 1000 "
         "to 3600000"}}},
      {"elements",
       {{"core.xml", "<kDVR><Memroy/><Memory/><Memory/></kDVR>"},
        {"product.xml", "<x><Product Famly=\"a\"/><Prodcut/></x>"}},
       {{"product.xml: Product Famly: unknown attribute"},
        {"product.xml: Prodcut: unknown element"},
        {"core.xml: Memroy: unknown element"},
        {"core.xml: Memory: given twice; the core reads only the first"}}},
      {"malformed",
       {{"core.xml", "<kDVR><Memory"}, {"product.xml", ""}},
       {{"product.xml: ", "; the core would ignore it and use its built-in"},
        {"core.xml: ",
         "; the core would move it aside to core.xml.bad and "
         "write its defaults"}}},
      {"too deep and too large",
       {{"core.xml", "<kDVR>" + Nested(100) + "</kDVR>"},
        {"product.xml", "<x>" + std::string(1 << 20, ' ') + "</x>"}},
       {{"product.xml: File too large", "; the core would ignore it"},
        {"core.xml: Elements nested too deeply", "; the core would move it"}}},
      {"backup",
       {{"core.xml", "<kDVR"},
        {"core.xml.bak", "<kDVR><Memory Throttling=\"3\"/></kDVR>"}},
       {{"core.xml: ", "; the core would put core.xml.bak in its place"},
        {"core.xml.bak: Memory Throttling: \"3\" is not a number from 0 to "
         "1"}}},
      {"bridge",
       {{"mqtt-bridge.xml",
         "<MqttBridge><Broker Port=\"70000\"/></MqttBridge>"}},
       {{"mqtt-bridge.xml: Broker Port: \"70000\" is not a number from 1 to "
         "65535; the bridge would stay idle"}}},
      {"exporter",
       {{"prometheus-exporter.xml",
         "<PrometheusExporter><Listen Port=\"0\"/></PrometheusExporter>"}},
       {{"prometheus-exporter.xml: Listen Port: \"0\" is not a number from "
         "1 to 65535; the exporter would stay idle"}}},
      {"exporter not parsed",
       {{"prometheus-exporter.xml", "<PrometheusExporter>"}},
       {{"prometheus-exporter.xml: ", "; the exporter would stay idle"}}},
      {"bridge not parsed",
       {{"mqtt-bridge.xml", "<MqttBridge>"}},
       {{"mqtt-bridge.xml: ", "; the bridge would stay idle"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreSandbox sandbox;
    for (const auto& [name, text] : c.files) {
      sandbox.WriteFile(sandbox.workDir() + "/" + name, text);
    }
    // Taken once the case's files are in place, so any difference afterwards comes from the run.
    // That covers the moves the messages speak of, such as core.xml to core.xml.bad, which --check
    // may only announce.
    const std::map<std::string, std::string> before = Tree(sandbox.root());
    const CheckRun run = RunCheck(sandbox);
    EXPECT_EQ(run.status, 1) << run.errors;
    // Must be fatal: the loop below indexes c.lines by the number of lines printed and would read
    // past its end if more came out. A mismatch ends the whole test, not just this case.
    ASSERT_EQ(run.lines.size(), c.lines.size())
        << testing::PrintToString(run.lines);
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
      for (const std::string& part : c.lines[i]) {
        EXPECT_NE(run.lines[i].find(part), std::string::npos)
            << run.lines[i] << "\nwanted: " << part;
      }
    }
    EXPECT_EQ(Tree(sandbox.root()), before);
  }
}

// Lets a real core write its settings first, then adds the files and elements a core does not
// need, and expects silence and status 0. It guards against complaints about the core's own
// output.
TEST(Check, FilesAReadCoreWroteAndItsPluginsAreClean) {
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so", "id 0x10000\n");
  sandbox.WriteFile(sandbox.workDir() + "/product.xml",
                    "<?xml ?>\n<kDVR><Product Family=\"Ours\" "
                    "Version=\"1.2\"/></kDVR>\n");
  {
    // The block ends the core before core.xml is edited and the tree is recorded, so nothing else
    // is writing by then.
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
    EXPECT_EQ(core.Stop(), 0);
  }
  const std::string coreFile = sandbox.workDir() + "/core.xml";
  ASSERT_TRUE(fs::exists(coreFile));
  // The statistics interval is a setting of core.xml too.
  std::string text = sandbox.ReadFile(coreFile);
  // Goes just before the closing tag, which keeps the element inside the root. If the tag were not
  // there, find would return npos and insert would throw, failing the test.
  text.insert(text.find("</kDVR>"),
              "    <Statistics IntervalMs=\"10000\" />\n");
  sandbox.WriteFile(coreFile, text);
  sandbox.WriteFile(sandbox.workDir() + "/mqtt-bridge.xml",
                    "<MqttBridge><Broker Host=\"127.0.0.1\" Port=\"1883\"/>"
                    "</MqttBridge>");
  sandbox.WriteFile(sandbox.workDir() + "/prometheus-exporter.xml",
                    "<PrometheusExporter><Listen Port=\"9100\"/>"
                    "</PrometheusExporter>");

  const std::map<std::string, std::string> before = Tree(sandbox.root());
  const CheckRun run = RunCheck(sandbox);
  EXPECT_EQ(run.status, 0) << testing::PrintToString(run.lines);
  EXPECT_EQ(run.lines, std::vector<std::string>{});
  EXPECT_EQ(Tree(sandbox.root()), before);
}

// A copy of the probe plugin with bytes of its ELF header changed.
void WritePatchedPlugin(const CoreSandbox& sandbox, const std::string& path,
                        std::size_t offset, unsigned char value) {
  // The offset is not checked against the file's size, so it has to lie within the plugin; the
  // callers stay inside the ELF header.
  std::string bytes = sandbox.ReadFile(ProbePluginPath());
  bytes[offset] = static_cast<char>(value);
  sandbox.WriteFile(path, bytes);
}

TEST(Check, PluginFilesTheCoreWouldNotLoad) {
  CoreSandbox sandbox;
  sandbox.AddProbe("a-good.so", "id 0x10000\n");
  const std::string plugins = sandbox.pluginsDir() + "/";
  sandbox.WriteFile(plugins + "b-text.so", "not a plugin\n");
  // EI_CLASS, the low byte of e_type (ET_REL) and of e_machine.
  WritePatchedPlugin(sandbox, plugins + "c-class.so", 4,
                     sizeof(void*) == 8 ? 1 : 2);
  WritePatchedPlugin(sandbox, plugins + "d-object.so", 16, 1);
  WritePatchedPlugin(sandbox, plugins + "e-machine.so", 18, 0xb7 + 1);
  // In the order the lines must come, by file name; a-good.so is sound and has no entry. The class
  // follows the test's own pointer size: a 64-bit build marks c-class.so as 32-bit and expects
  // that wording.
  std::vector<std::string> expected = {
      plugins + "b-text.so: not an ELF file: the core cannot load it",
      plugins + "c-class.so: a " + (sizeof(void*) == 8 ? "32" : "64") +
          "-bit file: this " + (sizeof(void*) == 8 ? "64" : "32") +
          "-bit core cannot load it",
      plugins + "d-object.so: not a shared object: the core cannot load it",
      plugins + "e-machine.so: built for another machine (ELF machine "};
  if (geteuid() == 0) {
    // One that every user can change, which a root core refuses.
    sandbox.AddProbe("f-open.so", "id 0x20000\n", /*protectedPlugin=*/true);
    // In 0646 the last digit gives everybody else read and write. chmod sets it exactly, whatever
    // the umask, and it must come before the tree is recorded because the mode is part of it.
    chmod((sandbox.protectedDir() + "/f-open.so").c_str(), 0646);
    expected.push_back(sandbox.protectedDir() + "/f-open.so: the file " +
                       sandbox.protectedDir() +
                       "/f-open.so is writable by every user: a core running "
                       "as root refuses it");
  }
  const std::map<std::string, std::string> before = Tree(sandbox.root());
  const CheckRun run = RunCheck(sandbox);
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), expected.size())
      << testing::PrintToString(run.lines);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // rfind from position 0 matches only at the start, so this is a prefix test. The e-machine.so
    // entry stops at "ELF machine " and leaves the rest of its line open.
    EXPECT_EQ(run.lines[i].rfind(expected[i], 0), 0u)
        << run.lines[i] << "\nwanted: " << expected[i];
  }
  EXPECT_EQ(Tree(sandbox.root()), before);
}

// Names and values come from whoever wrote the files: a newline or an escape
// sequence in them neither splits a line nor reaches the terminal.
TEST(Check, LinesStayOneLineWhateverTheNamesHold) {
  CoreSandbox sandbox;
  // The parser turns the references &#10; and &#27; into a real newline and a real escape byte.
  // Printed raw, the value would make a second line starting "core.xml: forged"; it must come out
  // as \x0a and \x1b.
  sandbox.WriteFile(sandbox.workDir() + "/core.xml",
                    "<kDVR Delta=\"1&#10;core.xml: forged&#27;[2J\"/>");
  sandbox.WriteFile(sandbox.pluginsDir() + "/new\nline\x1b[31m.so", "text\n");
  const CheckRun run = RunCheck(sandbox);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                "core.xml: kDVR Delta: \"1\\x0acore.xml: forged\\x1b[2J\" is "
                "not a number from -2147483648 to 2147483647",
                sandbox.pluginsDir() +
                    "/new\\x0aline\\x1b[31m.so: not an ELF file: the core "
                    "cannot load it"}));
  CoreProcess print(sandbox, {.args = {"--check", "--print", "a\nb\x1b.xml"}});
  EXPECT_EQ(print.WaitExit(kLongWait), 1);
  EXPECT_EQ(print.Errors().rfind("a\\x0ab\\x1b.xml: ", 0), 0u)
      << print.Errors();
  // The first newline must also be the last byte, so the message is one line. Empty text would
  // pass too, since npos equals 0 - 1, which is why the prefix is checked first.
  EXPECT_EQ(print.Errors().find('\n'), print.Errors().size() - 1)
      << print.Errors();
}

// What is not a regular file is refused unread: nothing waits for a writer
// or reads without end.
TEST(CheckPrint, WhatIsNotARegularFileIsRefusedUnread) {
  CoreSandbox sandbox;
  const std::string fifo = sandbox.workDir() + "/fifo.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = sandbox.workDir() + "/link.xml";
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  // Opening the FIFO could wait forever, /dev/zero has no end, the link shows that the target is
  // what counts, and the last is a directory.
  for (const std::string& file :
       {std::string("fifo.xml"), std::string("/dev/zero"),
        std::string("link.xml"), sandbox.workDir()}) {
    SCOPED_TRACE(file);
    CoreProcess print(sandbox, {.args = {"--check", "--print", file}});
    EXPECT_EQ(print.WaitExit(kLongWait), 1);
    EXPECT_EQ(print.Output(), "");
    EXPECT_EQ(print.Errors().rfind(file + ": ", 0), 0u) << print.Errors();
  }
}

// Checks both sides with xmllint: it must reject the file the core wrote and accept the printed
// copy. Skipped where xmllint is not installed.
TEST(CheckPrint, ACopyOfTheCoreFilesThatStrictParsersTake) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no xmllint (apt-get install libxml2-utils)";
  }
  CoreSandbox sandbox;
  sandbox.AddProbe("probe.so", "id 0x10000\n");
  {
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
    EXPECT_EQ(core.Stop(), 0);
  }
  for (const char* name : {"core.xml", "plugins.xml"}) {
    SCOPED_TRACE(name);
    const std::string original = sandbox.workDir() + "/" + name;
    const std::string text = sandbox.ReadFile(original);
    ASSERT_EQ(text.rfind("<?xml ?>\n", 0), 0u) << text;
    const std::string lint = "xmllint --noout ";
    // An XML declaration needs a version, so a strict parser fails on "<?xml ?>". Without this
    // check the later success would not show that printing changed anything.
    EXPECT_NE(std::system((lint + original + " 2>/dev/null").c_str()), 0);

    const std::map<std::string, std::string> before = Tree(sandbox.root());
    CoreProcess print(sandbox, {.args = {"--check", "--print", name}});
    ASSERT_EQ(print.WaitExit(kLongWait), 0) << print.Errors();
    const std::string copy = print.Output();
    // The first line, "<?xml ?>" and its newline, is 9 characters; only that is replaced, and the
    // rest must match byte for byte.
    EXPECT_EQ(copy, "<?xml version=\"1.0\"?>\n" + text.substr(9));
    EXPECT_EQ(Tree(sandbox.root()), before);
    // Written only after the tree comparison, as it would count as a change. The second pass
    // records the tree afresh, with this file in it.
    const std::string copyPath = sandbox.root() + "/copy.xml";
    sandbox.WriteFile(copyPath, copy);
    EXPECT_EQ(std::system((lint + copyPath).c_str()), 0) << copy;
  }
  // A file that is not there leaves standard output empty, so a redirected copy holds no error
  // text; the reason goes to standard error after the name as given.
  CoreProcess missing(sandbox, {.args = {"--check", "--print", "nothere.xml"}});
  EXPECT_EQ(missing.WaitExit(kLongWait), 1);
  EXPECT_EQ(missing.Output(), "");
  EXPECT_EQ(missing.Errors().rfind("nothere.xml: ", 0), 0u) << missing.Errors();
}

}  // namespace
}  // namespace vz::vztest

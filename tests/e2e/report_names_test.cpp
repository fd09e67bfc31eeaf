// Plugin files whose names carry what XML 1.0 cannot hold (control
// characters, escape sequences, invalid UTF-8) or markup: plugins.xml stays
// well-formed, and every name is listed in a visible, escaped form.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// Where `text` breaks XML 1.0's character rules (a byte that is not valid
// UTF-8, a code point outside Char, a character reference to one), or empty.
std::string CharacterFault(const std::string& text) {
  const auto is_char = [](uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                                        : 2;
    uint32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1Fu
                 : length == 3 ? lead & 0x0Fu
                               : lead & 0x07u;
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 ||
        i + length > text.size()) {
      return "invalid UTF-8 at byte " + std::to_string(i);
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) {
        return "invalid UTF-8 at byte " + std::to_string(i);
      }
      c = (c << 6) | (next & 0x3Fu);
    }
    if (!is_char(c)) return "not an XML character at byte " + std::to_string(i);
    if (text.compare(i, 2, "&#") == 0) {
      const bool hex = text.compare(i, 3, "&#x") == 0;
      const uint32_t referred = static_cast<uint32_t>(
          std::stoul(text.substr(i + (hex ? 3 : 2)), nullptr, hex ? 16 : 10));
      if (!is_char(referred)) {
        return "reference to a non-character at byte " + std::to_string(i);
      }
    }
    i += length;
  }
  return "";
}

TEST(ReportNames, HostileFileNamesKeepPluginsXmlWellFormed) {
  CoreSandbox sandbox;
  // name on disk -> as the report lists it
  const std::map<std::string, std::string> hostile = {
      {"green\n\x1b[32mT core  successfully started.so",
       "green\\x0a\\x1b[32mT core  successfully started.so"},
      {"clear\x1b[2J\x1b[H.so", "clear\\x1b[2J\\x1b[H.so"},
      {"bad\xff\xfeutf8.so", "bad\\xff\\xfeutf8.so"},
      {"csi\xc2\x9b"
       "31m.so",
       "csi\\xc2\\x9b31m.so"},
      {"a&b\"c<d>'.so", "a&b\"c<d>'.so"},
      {"back\\x1b.so", "back\\\\x1b.so"},
  };
  // Each a text file: the loader refuses it, naming the path.
  for (const auto& [name, listed] : hostile) {
    sandbox.WriteFile(sandbox.pluginsDir() + "/" + name, "not a library\n");
  }
  // One that loads.
  const std::string loaded = "tab\there\x1b[0m.so";
  sandbox.AddProbe(loaded, "id 0x10000\n");
  std::string output;
  ASSERT_EQ(RunCore(sandbox, &output), 0) << output;

  const std::string text = sandbox.ReadFile(sandbox.workDir() + "/plugins.xml");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(CharacterFault(text), "") << text;
  TiXmlDocument document;
  document.Parse(text.c_str());
  ASSERT_FALSE(document.Error()) << document.ErrorDesc() << "\n" << text;

  std::map<std::string, std::string> failedNames;  // Name -> Version
  std::string loadedName;
  const TiXmlElement* modules =
      document.RootElement()->FirstChildElement("Modules");
  ASSERT_NE(modules, nullptr);
  for (const TiXmlElement* module = modules->FirstChildElement("Module");
       module != nullptr; module = module->NextSiblingElement("Module")) {
    const std::string name = module->Attribute("Name");
    if (name == "Core") {
      for (const TiXmlElement* plugin = module->FirstChildElement("Plugin");
           plugin != nullptr; plugin = plugin->NextSiblingElement("Plugin")) {
        int id = 0;
        plugin->QueryIntAttribute("ID", &id);
        if (id == 0x10000) loadedName = plugin->Attribute("Filename");
      }
      continue;
    }
    failedNames[name] = module->Attribute("Version");
  }
  EXPECT_EQ(loadedName, "tab\\x09here\\x1b[0m.so");
  ASSERT_EQ(failedNames.size(), hostile.size()) << text;
  for (const auto& [name, listed] : hostile) {
    SCOPED_TRACE(listed);
    ASSERT_EQ(failedNames.count(listed), 1u) << text;
    // The loader's text names the file too, escaped the same way.
    EXPECT_NE(failedNames[listed].find(listed), std::string::npos)
        << failedNames[listed];
  }
}

}  // namespace
}  // namespace vz::vztest

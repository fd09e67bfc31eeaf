/*
 * Checks the escaping twice: a table compares exact outputs for chosen inputs, then a string of
 * all 256 byte values goes through escape, print and parse, to show that the XML library hands the
 * escaped form back unchanged.
 */
#include "xml/xml_safe_text.h"

#include <gtest/gtest.h>

#include <string>

#include "xml/xml_document.h"

using namespace vz;

namespace {

TEST(XmlSafeText, EscapesWhatXmlCannotCarryOrATerminalWouldObey) {
  const struct {
    const char* what;
    // Strings rather than C pointers, so that the NUL row keeps its three bytes; a bare literal
    // would end at the NUL.
    std::string in, out;
  } cases[] = {
      {"plain", "camera.so", "camera.so"},
      {"markup stays for the printer", "a&b\"c<d>'.so", "a&b\"c<d>'.so"},
      {"escape sequence", "\x1b[32mok\x1b[0m", "\\x1b[32mok\\x1b[0m"},
      {"newline, tab, CR", "a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"backslash", "a\\x1b", "a\\\\x1b"},
      {"valid UTF-8", "k\xc3\xa4mera \xe2\x82\xac \xf0\x9f\x93\xb7",
       "k\xc3\xa4mera \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"C1 control (CSI)",
       "a\xc2\x9b"
       "2J",
       "a\\xc2\\x9b2J"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"cut sequence at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"U+FFFE", "\xef\xbf\xbe", "\\xef\\xbf\\xbe"},
      {"Latin-1 byte", "caf\xe9", "caf\\xe9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(XmlSafeText(c.in), c.out);
  }
}

// Whatever goes in, the printed attribute parses back to the safe form.
TEST(XmlSafeText, EveryByteSurvivesAPrintAndAParse) {
  std::string all;
  // Counted in an int, since an 8-bit counter could never reach 256. In ascending order no lead
  // byte is followed by a continuation byte, so 0x80 to 0xff all come out as "\xNN".
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  const std::string safe = XmlSafeText(all);
  TiXmlElement element("Plugin");
  element.SetAttribute("Filename", safe);
  TiXmlPrinter printer;
  element.Accept(&printer);
  const std::string text = printer.Str();
  // TinyXML prints a control character below 0x20 as "&#x..;", so a match would mean that one got
  // past the escaping.
  EXPECT_EQ(text.find("&#x"), std::string::npos) << text;
  XmlDocument document;
  document.Parse(text.c_str());
  // ASSERT ends the test here on a failed parse, before the root is dereferenced.
  ASSERT_FALSE(document.Error()) << document.ErrorDesc();
  EXPECT_EQ(document.RootElement()->Attribute("Filename"), safe);
}

}  // namespace

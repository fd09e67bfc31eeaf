/*
 * Checks that NestsTooDeeply predicts what TinyXML's own parser does with a text. A table of small
 * texts fixes the single rules, such as what counts as markup, which encoding applies and where
 * the parse stops. A randomized test then builds half-broken documents, lets the library parse
 * them, measures the depth of the resulting tree and compares it with the scan's answer for
 * several limits. That comparison needs both sides to run under the same whitespace setting, which
 * is global to the library.
 */
#include "xml/nesting_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace vz;

namespace {

const char kUtf8Declaration[] = "<?xml version='1.0' encoding='UTF-8'?>";

TEST(NestingScan, ReadsTheTextAsTheParserDoes) {
  // Under UTF-8 the lead byte 0xE2 takes the next two bytes with it, so
  // "\xE2</x>" is text and every <x> nests inside the one before.
  const std::string swallowed = "<r><x>\xE2</x><x>\xE2</x><x>\xE2</x></r>";
  // Levels start at 1 for `<r>`, so in the first row `<c/>` is at level 2 and exceeds limit 1. In
  // the comment and CDATA rows the node itself is at level 2, within limit 2; only markup wrongly
  // read inside it would go over. For `swallowed` with limit 2, the legacy reading closes each
  // `<x>` at level 2, while under UTF-8 the second `<x>` opens at level 3. In the "stop at" rows
  // the excess markup stands after the point where the parse ends, so it must not count.
  const struct {
    const char* what;
    std::string text;
    TiXmlEncoding encoding;
    int32_t limit;
    bool too_deep;
  } cases[] = {
      {"child above the limit", "<r><c/></r>", TIXML_ENCODING_UNKNOWN, 1, true},
      {"text is not counted", "<r>text</r>", TIXML_ENCODING_UNKNOWN, 1, false},
      {"markup in attributes", "<r a='<c/>' b=\"<c><c>\"/>",
       TIXML_ENCODING_UNKNOWN, 1, false},
      {"markup in a comment", "<r><!-- <c><c/></c> --></r>",
       TIXML_ENCODING_UNKNOWN, 2, false},
      {"markup in CDATA", "<r><![CDATA[<c><c/></c>]]></r>",
       TIXML_ENCODING_UNKNOWN, 2, false},
      {"entities", "<r>&lt;c&gt;&#60;c/&#x3C;&amp</r>", TIXML_ENCODING_UNKNOWN,
       1, false},
      {"digit after '<' is markup", "<r><1/></r>", TIXML_ENCODING_UNKNOWN, 1,
       true},
      {"blank after '<' is markup", "<r>< c/></r>", TIXML_ENCODING_UNKNOWN, 1,
       true},
      {"legacy 0xE2 is one byte", swallowed, TIXML_ENCODING_UNKNOWN, 2, false},
      {"declared UTF-8", kUtf8Declaration + swallowed, TIXML_ENCODING_UNKNOWN,
       2, true},
      {"byte-order mark", "\xEF\xBB\xBF" + swallowed, TIXML_ENCODING_UNKNOWN, 2,
       true},
      {"UTF-8 by argument", swallowed, TIXML_ENCODING_UTF8, 2, true},
      {"argument beats declaration", kUtf8Declaration + swallowed,
       TIXML_ENCODING_LEGACY, 2, false},
      {"declared Latin-1",
       "<?xml version='1.0' encoding='ISO-8859-1'?>" + swallowed,
       TIXML_ENCODING_UNKNOWN, 2, false},
      {"stop at top-level text", "<r/>x<r><c/></r>", TIXML_ENCODING_UNKNOWN, 1,
       false},
      {"stop at a broken declaration", "<?xml version='1 ?><r><c/></r>",
       TIXML_ENCODING_UNKNOWN, 1, false},
      {"stop at a wrong end tag", "<r><a></b><c/></a></r>",
       TIXML_ENCODING_UNKNOWN, 2, false},
      {"stop at a repeated attribute", "<r a='1' a='2'><c/></r>",
       TIXML_ENCODING_UNKNOWN, 1, false},
      {"end tag with blanks", "<r><a></a  ><a><c/></a></r>",
       TIXML_ENCODING_UNKNOWN, 2, true},
      {"empty text", "", TIXML_ENCODING_UNKNOWN, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NestsTooDeeply(c.text.c_str(), c.encoding, c.limit), c.too_deep)
        << c.what;
  }
  // A null text is answered before anything is read, whatever the limit.
  EXPECT_FALSE(NestsTooDeeply(nullptr, TIXML_ENCODING_UNKNOWN, 0));
}

// The deepest level at which the library's own parse made a node that the
// limit counts (anything but plain text), top-level nodes left out; 0 when
// there is none. A node is linked even when its own parse failed.
int DeepestCountedLevel(const TiXmlDocument& document) {
  // For "<r><c/></r>" the result is 2: above limit 1, not above limit 2. The walk keeps its own
  // stack of nodes and levels; the order of visits does not matter, as only the maximum is kept.
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> pending;
  for (const TiXmlNode* n = document.FirstChild(); n; n = n->NextSibling()) {
    pending.emplace_back(n, 1);
  }
  while (!pending.empty()) {
    // This copies the pair, so both values outlive the pop_back that follows; a reference would
    // dangle.
    const auto [node, level] = pending.back();
    pending.pop_back();
    const TiXmlText* text = node->ToText();
    // CDATA is also a TiXmlText in the library, so a non-null `text` alone does not mean plain
    // text; the CDATA flag tells them apart.
    if (level >= 2 && (text == nullptr || text->CDATA())) {
      deepest = std::max(deepest, level);
    }
    for (const TiXmlNode* n = node->FirstChild(); n; n = n->NextSibling()) {
      pending.emplace_back(n, level + 1);
    }
  }
  return deepest;
}

std::string Printable(const std::string& text) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so 0xE2 prints as the four characters
  // \xE2 and fits the buffer with its terminator.
  for (unsigned char c : text) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, c < 32 || c > 126 ? "\\x%02X" : "%c",
                  c);
    out += escaped;
  }
  return out;
}

// Well-formed nesting mixed with the pieces that steer the library's reader:
// quotes, comments, CDATA, entities, UTF-8 lead bytes, odd tags.
std::string RandomDocument(std::mt19937& random) {
  static const char* const kPrefixes[] = {
      "",
      "\xEF\xBB\xBF",
      "<?xml version='1.0'?>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
      "<?xml version='1.0' encoding='ISO-8859-1'?>",
      "<!-- lead -->\n"};
  static const char* const kNames[] = {"a", "b", "_c", "d:e", "\xC3\xA9"};
  // Besides valid forms these hold tags inside quotes, which must not count as markup, an unquoted
  // value, a name without a value and a repeated name, at which the library stops.
  static const char* const kAttributes[] = {
      "", " x='1'", " y=\"<a>\"", " z='</a>'", " w=v", " x", " x='1' x='2'"};
  static const char* const kPieces[] = {"text",
                                        " ",
                                        "\n\t",
                                        "\xE2",
                                        "\xC3",
                                        "\xF0\x9F",
                                        "&lt;",
                                        "&#60;",
                                        "&#x3c;",
                                        "&amp",
                                        "&",
                                        "<!-- c -->",
                                        "<!-- <a> -->",
                                        "<!-- ",
                                        "<![CDATA[ <a></b> ]]>",
                                        "<![CDATA[",
                                        "<?xml version='1.0'?>",
                                        "<!DOCTYPE x>",
                                        "<?pi?>",
                                        "<1>",
                                        "< a>",
                                        "<",
                                        ">",
                                        "/",
                                        "'",
                                        "\"",
                                        "=",
                                        "-->",
                                        "]]>",
                                        "</",
                                        "<a/>",
                                        "<b x='1' y=\"<>\"/>",
                                        "</a >",
                                        "</ab>",
                                        "<a  />",
                                        "<a/ >",
                                        "\r\n"};
  // The distribution includes both ends, hence the size less one. The table is taken by reference
  // because an array passed by value would decay to a pointer and lose its size.
  auto pick = [&random](auto& table) {
    return table[std::uniform_int_distribution<std::size_t>(
        0, std::size(table) - 1)(random)];
  };
  std::uniform_int_distribution<int> percent(0, 99);
  std::string text = pick(kPrefixes);
  // Holds the names the generator has opened, which can differ from what a parser sees: a lead
  // byte may swallow the start of an end tag, or an open comment the rest of the text.
  std::vector<std::string> open;
  const int pieces = std::uniform_int_distribution<int>(1, 80)(random);
  for (int i = 0; i < pieces; ++i) {
    // Of 100 rolls, 35 open an element, 25 close the innermost one and 40 add a loose piece; with
    // nothing open, the 25 add a piece too.
    const int roll = percent(random);
    if (roll < 35) {
      open.push_back(pick(kNames));
      text += "<" + open.back() + pick(kAttributes) + ">";
    } else if (roll < 60 && !open.empty()) {
      text += "</" + open.back() + ">";
      open.pop_back();
    } else {
      text += pick(kPieces);
    }
  }
  // Each end tag still owed is added with a chance of 90 percent, and the first miss ends the
  // loop. With three elements open, about 73 percent of the texts get all three, and the others
  // end inside an element.
  while (!open.empty() && percent(random) < 90) {
    text += "</" + open.back() + ">";
    open.pop_back();
  }
  // Keeps a trailing UTF-8 lead byte from taking the terminator with it: the
  // library would then read past the end of the buffer.
  return text + "   ";
}

TEST(NestingScan, AgreesWithTheLibrarysOwnParse) {
  // The setting is static in the library and shared with other tests, so it is put back at the
  // end. ADD_FAILURE does not leave the function, so that line is reached after disagreements too.
  const bool condensed = TiXmlBase::IsWhiteSpaceCondensed();
  // A fixed seed gives the same documents on each run of a build, so a failure can be repeated.
  std::mt19937 random(20190901);
  int disagreements = 0;
  for (bool condense : {true, false}) {
    TiXmlBase::SetCondenseWhiteSpace(condense);
    // The count is shared by both whitespace modes and tested only between documents: one text
    // gives 3 encodings times 6 limits, so up to 18 failures, before the loop can end.
    for (int round = 0; round < 3000 && disagreements < 5; ++round) {
      const std::string text = RandomDocument(random);
      for (TiXmlEncoding encoding :
           {TIXML_ENCODING_UNKNOWN, TIXML_ENCODING_UTF8,
            TIXML_ENCODING_LEGACY}) {
        TiXmlDocument library;
        // The parse may fail, and its error is not looked at: the nodes linked up to that point
        // show how deep it got, which is what the scan has to foretell.
        library.Parse(text.c_str(), nullptr, encoding);
        const int deepest = DeepestCountedLevel(library);
        for (int32_t limit : {0, 1, 2, 3, 5, 8}) {
          // A depth of 0, where no node counts, is not above any limit, so the scan must then
          // answer false even for limit 0.
          const bool expected = deepest > limit;
          if (NestsTooDeeply(text.c_str(), encoding, limit) == expected) {
            continue;
          }
          ++disagreements;
          ADD_FAILURE() << "limit " << limit << ", encoding " << encoding
                        << ", condense " << condense << ", deepest " << deepest
                        << ": " << Printable(text);
        }
      }
    }
  }
  TiXmlBase::SetCondenseWhiteSpace(condensed);
}

}  // namespace

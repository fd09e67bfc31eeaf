/*
 * Exercises the nesting limit, its rank among the library's other parse errors, its survival in
 * copies, and how long a save failure is shown. Nest() builds the deep texts and
 * ExpectNestedTooDeep() checks the whole state a refusal leaves. The limit cases run through
 * Parse() and through a file, since both ways must end in the same verdict.
 */
#include "xml/xml_document.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "xml/xml_test_files.h"

using namespace vz;

namespace {

using xmltest::TempDir;

// `levels` elements, one inside the other, around `inner`.
std::string Nest(int levels, const std::string& inner) {
  std::string text;
  // Each level takes 7 bytes, 3 for the start tag and 4 for the end tag.
  text.reserve(static_cast<std::size_t>(levels) * 7 + inner.size());
  for (int i = 0; i < levels; ++i) text += "<e>";
  text += inner;
  for (int i = 0; i < levels; ++i) text += "</e>";
  return text;
}

// The null FirstChild() shows that the text was refused before the library linked a single node.
void ExpectNestedTooDeep(const XmlDocument& document) {
  EXPECT_TRUE(document.Error());
  EXPECT_EQ(document.ErrorId(), kXmlErrorNestedTooDeep);
  EXPECT_STREQ(document.ErrorDesc(), kXmlNestedTooDeepText);
  EXPECT_EQ(document.ErrorRow(), 0);
  EXPECT_EQ(document.ErrorCol(), 0);
  EXPECT_EQ(document.FirstChild(), nullptr);
}

TEST(XmlDocumentDepth, LimitCountsEveryMarkupButTextAndTopLevelNodes) {
  // Nest(n, inner) puts its elements at levels 1 to n and inner at n + 1. So Nest(99, ...) leaves
  // the siblings at 100, within the limit, while Nest(100, "<e/>") puts an element at 101, which
  // is refused. Text at 101 passes because it is no markup.
  const struct {
    const char* what;
    int32_t limit;
    std::string text;
    bool accepted;
  } cases[] = {
      {"100 elements", 100, Nest(100, ""), true},
      {"text at 101", 100, Nest(100, "deep text"), true},
      {"siblings at 100", 100, Nest(99, "<!-- c --><e/><e>t</e>"), true},
      {"element at 101", 100, Nest(101, ""), false},
      {"empty element at 101", 100, Nest(100, "<e/>"), false},
      {"comment at 101", 100, Nest(100, "<!-- c -->"), false},
      {"CDATA at 101", 100, Nest(100, "<![CDATA[x]]>"), false},
      {"declaration at 101", 100, Nest(100, "<?xml version=\"1.0\"?>"), false},
      {"DOCTYPE at 101", 100, Nest(100, "<!DOCTYPE x>"), false},
      {"instruction at 101", 100, Nest(100, "<?pi data?>"), false},
      {"top level, limit 0", 0, "<!-- c --><?pi?><r a='1'>t</r><s/>", true},
      {"child, limit 0", 0, "<r><c/></r>", false},
      {"level 2, limit 2", 2, Nest(2, "text"), true},
      {"level 3, limit 2", 2, Nest(2, "<!-- c -->"), false},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("depth.xml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDocument parsed;
    parsed.SetMaxParseDepth(c.limit);
    parsed.Parse(c.text.c_str());
    xmltest::WriteFile(path, c.text);
    XmlDocument loaded;
    loaded.SetMaxParseDepth(c.limit);
    EXPECT_EQ(loaded.LoadFile(path), c.accepted);
    for (const XmlDocument* document : {&parsed, &loaded}) {
      if (c.accepted) {
        EXPECT_FALSE(document->Error()) << document->ErrorDesc();
      } else {
        ExpectNestedTooDeep(*document);
      }
    }
  }
}

TEST(XmlDocumentDepth, FirstErrorTheParserWouldMeetIsReported) {
  // 200 levels exceed the default limit of 100, so each case turns on whether the library would
  // get that far. An error ahead of the deep part wins and one after it loses; inside a comment,
  // CDATA or an attribute value the tags are plain characters; top-level text ends the library's
  // parse without an error.
  const std::string deep = Nest(200, "");
  const struct {
    const char* what;
    std::string text;
    int error;
  } cases[] = {
      {"bad end tag before", "<r><a></b>" + deep + "</r>",
       TiXmlBase::TIXML_ERROR_READING_END_TAG},
      {"repeated attribute before", "<r a='1' a='2'>" + deep + "</r>",
       TiXmlBase::TIXML_ERROR_PARSING_ELEMENT},
      {"bad end tag after", "<r>" + deep + "</x>", kXmlErrorNestedTooDeep},
      {"unclosed after", "<r>" + deep, kXmlErrorNestedTooDeep},
      {"after top-level text", "<r/>junk" + deep, 0},
      {"inside a comment", "<r><!--" + deep + "--></r>", 0},
      {"inside CDATA", "<r><![CDATA[" + deep + "]]></r>", 0},
      {"inside an attribute", "<r a='" + deep + "'/>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDocument document;
    document.Parse(c.text.c_str());
    EXPECT_EQ(document.ErrorId(), c.error) << document.ErrorDesc();
    EXPECT_EQ(document.Error(), c.error != 0);
  }
}

TEST(XmlDocumentDepth, MillionLevelsAreRefusedWithoutDescending) {
  const std::string text = Nest(1000000, "");
  XmlDocument parsed;
  EXPECT_EQ(parsed.Parse(text.c_str()), nullptr);
  ExpectNestedTooDeep(parsed);

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("deep.xml");
  xmltest::WriteFile(path, text);
  // At 7,000,000 bytes the file exceeds kMaxXmlFileBytes, so this class's LoadFile() would refuse
  // it for its size, not its nesting.
  XmlDocument loaded;
  // Through the library's own interface: its load parses through ours.
  TiXmlDocument& library_view = loaded;
  EXPECT_FALSE(library_view.LoadFile(path.c_str()));
  ExpectNestedTooDeep(loaded);
  // ErrorId() is not virtual, so the base reference reads the library's own code instead of 17.
  EXPECT_EQ(library_view.ErrorId(), TiXmlBase::TIXML_ERROR);
}

TEST(XmlDocument, EveryConstructionStartsAt100AndCopiesKeepTheLimit) {
  EXPECT_EQ(XmlDocument().maxParseDepth(), 100);
  EXPECT_EQ(XmlDocument("a.xml").maxParseDepth(), 100);
  EXPECT_EQ(XmlDocument(std::string("a.xml")).maxParseDepth(), 100);

  XmlDocument original;
  original.SetMaxParseDepth(2);
  XmlDocument copied(original);
  XmlDocument assigned;
  assigned = original;
  std::unique_ptr<XmlDocument> cloned(original.Clone());
  // The library's own copies go through the virtual Clone().
  const TiXmlNode& as_node = original;
  std::unique_ptr<TiXmlNode> node_clone(as_node.Clone());
  // A copy cut down to the library's type would make the cast null. Three levels break the limit
  // of 2 but not the default of 100, so the refusal proves the limit was copied.
  for (XmlDocument* document : {&copied, &assigned, cloned.get(),
                                dynamic_cast<XmlDocument*>(node_clone.get())}) {
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->maxParseDepth(), 2);
    document->Parse(Nest(3, "").c_str());
    EXPECT_EQ(document->ErrorId(), kXmlErrorNestedTooDeep);
  }
}

TEST(XmlDocument, SaveFailureLastsUntilTheLibraryWouldReplaceIt) {
  XmlDocument document;
  document.RecordSaveFailure("close error 5");
  EXPECT_FALSE(document.Error());
  EXPECT_EQ(document.ErrorId(), kXmlErrorSaveFailed);
  EXPECT_STREQ(document.ErrorDesc(), "close error 5");

  // A clean document takes the library's error of a failed load.
  EXPECT_FALSE(document.LoadFile("/nonexistent/x.xml"));
  EXPECT_STREQ(document.ErrorDesc(), "Failed to open file");

  // One in error keeps what it has, as the library keeps its first error.
  document.RecordSaveFailure("write error 28");
  // The failed load above set Error(), so this one leaves the recorded message alone.
  EXPECT_FALSE(document.LoadFile("/nonexistent/x.xml"));
  EXPECT_STREQ(document.ErrorDesc(), "write error 28");

  document.ClearError();
  EXPECT_EQ(document.ErrorId(), 0);
  EXPECT_STREQ(document.ErrorDesc(), "");

  document.RecordSaveFailure("create error 13");
  // Parse() drops the recorded message on entry.
  document.Parse("<r/>");
  EXPECT_EQ(document.ErrorId(), 0);
  EXPECT_FALSE(document.Error());
}

}  // namespace

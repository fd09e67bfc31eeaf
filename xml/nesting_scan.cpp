#include "xml/nesting_scan.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace vz {

namespace {

// Opens the library's protected lexical helpers, so the scan reads blanks,
// names and markup with the very code the parser runs. Never instantiated.
struct Lexer : TiXmlBase {
  using TiXmlBase::IsAlpha;
  using TiXmlBase::ReadName;
  using TiXmlBase::SkipWhiteSpace;
  using TiXmlBase::StringEqual;
};

enum class Markup { kNone, kDeclaration, kComment, kCdata, kUnknown, kElement };

// EF BB BF; each byte is tested before the next is read.
bool StartsWithByteOrderMark(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF;
}

// The encoding the document loop switches to after a top-level declaration.
TiXmlEncoding DeclaredEncoding(const TiXmlDeclaration& declaration) {
  const char* name = declaration.Encoding();
  if (*name == 0 ||
      Lexer::StringEqual(name, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
      Lexer::StringEqual(name, "UTF8", true, TIXML_ENCODING_UNKNOWN)) {
    return TIXML_ENCODING_UTF8;
  }
  return TIXML_ENCODING_LEGACY;
}

class NestingScan {
 public:
  NestingScan(TiXmlEncoding encoding, int32_t max_depth, int32_t max_attributes)
      : encoding_(encoding),
        max_depth_(max_depth),
        max_attributes_(max_attributes) {}

  ScanVerdict Scan(const char* p);

 private:
  const char* Skip(const char* p) const {
    return p == nullptr ? nullptr : Lexer::SkipWhiteSpace(p, encoding_);
  }
  Markup Identify(const char* p) const;
  const char* Leaf(Markup kind, const char* p, bool top_level);
  const char* StartTag(const char* p, std::string* end_tag, bool* empty);
  const char* EndTag(const char* p, const std::string& end_tag) const;
  const char* Element(const char* p);

  TiXmlEncoding encoding_;
  const int32_t max_depth_;
  const int32_t max_attributes_;
  ScanVerdict verdict_ = ScanVerdict::kWithinLimits;
};

// The document loop of TiXmlDocument::Parse.
ScanVerdict NestingScan::Scan(const char* p) {
  if (p == nullptr || *p == 0) return verdict_;
  if (encoding_ == TIXML_ENCODING_UNKNOWN && StartsWithByteOrderMark(p)) {
    encoding_ = TIXML_ENCODING_UTF8;
  }
  p = Skip(p);
  while (p != nullptr && *p != 0) {
    const Markup kind = Identify(p);
    if (kind == Markup::kNone) break;
    p = kind == Markup::kElement ? Element(p) : Leaf(kind, p, true);
    if (verdict_ != ScanVerdict::kWithinLimits) return verdict_;
    p = Skip(p);
  }
  return verdict_;
}

// TiXmlNode::Identify, without making the node.
Markup NestingScan::Identify(const char* p) const {
  p = Skip(p);
  if (p == nullptr || *p != '<') return Markup::kNone;
  if (Lexer::StringEqual(p, "<?xml", true, encoding_)) {
    return Markup::kDeclaration;
  }
  if (Lexer::StringEqual(p, "<!--", false, encoding_)) return Markup::kComment;
  if (Lexer::StringEqual(p, "<![CDATA[", false, encoding_)) {
    return Markup::kCdata;
  }
  if (Lexer::StringEqual(p, "<!", false, encoding_)) return Markup::kUnknown;
  if (Lexer::IsAlpha(static_cast<unsigned char>(p[1]), encoding_) ||
      p[1] == '_') {
    return Markup::kElement;
  }
  return Markup::kUnknown;
}

// A node without children, read by the library's parser for its kind; null
// where that parser stops.
const char* NestingScan::Leaf(Markup kind, const char* p, bool top_level) {
  switch (kind) {
    case Markup::kDeclaration: {
      TiXmlDeclaration declaration;
      p = declaration.Parse(p, nullptr, encoding_);
      if (top_level && encoding_ == TIXML_ENCODING_UNKNOWN) {
        encoding_ = DeclaredEncoding(declaration);
      }
      return p;
    }
    case Markup::kComment: {
      TiXmlComment comment;
      return comment.Parse(p, nullptr, encoding_);
    }
    case Markup::kCdata: {
      TiXmlText cdata("");
      cdata.SetCDATA(true);
      return cdata.Parse(p, nullptr, encoding_);
    }
    default: {
      TiXmlUnknown unknown;
      return unknown.Parse(p, nullptr, encoding_);
    }
  }
}

// The start tag part of TiXmlElement::Parse: sets *end_tag to "</name" and
// *empty for "<name/>"; returns the position after the tag. Stops with the
// verdict set at an attribute beyond the limit, before reading it.
const char* NestingScan::StartTag(const char* p, std::string* end_tag,
                                  bool* empty) {
  p = Skip(p);
  if (p == nullptr || *p != '<') return nullptr;
  std::string name;
  p = Lexer::ReadName(Skip(p + 1), &name, encoding_);
  if (p == nullptr || *p == 0) return nullptr;
  *end_tag = "</" + name;
  std::unordered_set<std::string> attributes;
  for (;;) {
    p = Skip(p);
    if (*p == 0) return nullptr;
    if (*p == '/') {
      *empty = true;
      return p[1] == '>' ? p + 2 : nullptr;
    }
    if (*p == '>') {
      *empty = false;
      return p + 1;
    }
    if (static_cast<int64_t>(attributes.size()) >= max_attributes_) {
      verdict_ = ScanVerdict::kTooManyAttributes;
      return nullptr;
    }
    TiXmlAttribute attribute;
    p = attribute.Parse(p, nullptr, encoding_);
    if (p == nullptr || *p == 0) return nullptr;
    // The library refuses a repeated attribute name.
    if (!attributes.insert(attribute.Name()).second) return nullptr;
  }
}

const char* NestingScan::EndTag(const char* p,
                                const std::string& end_tag) const {
  if (!Lexer::StringEqual(p, end_tag.c_str(), false, encoding_)) return nullptr;
  p = Skip(p + end_tag.size());
  return p != nullptr && *p == '>' ? p + 1 : nullptr;
}

// TiXmlElement::Parse and ReadValue with the recursion unrolled: `open`
// holds the end tags of the open elements, so its size is the level of the
// innermost one.
const char* NestingScan::Element(const char* p) {
  std::vector<std::string> open;
  std::string end_tag;
  bool empty = false;
  p = StartTag(p, &end_tag, &empty);
  if (p == nullptr || empty) return p;
  open.push_back(end_tag);
  const char* with_white = p;
  p = Skip(p);
  for (;;) {
    if (p == nullptr || *p == 0) return nullptr;
    if (*p != '<') {
      TiXmlText text("");
      p = text.Parse(TiXmlBase::IsWhiteSpaceCondensed() ? p : with_white,
                     nullptr, encoding_);
    } else if (Lexer::StringEqual(p, "</", false, encoding_)) {
      p = EndTag(p, open.back());
      if (p == nullptr) return nullptr;
      open.pop_back();
      if (open.empty()) return p;
    } else if (static_cast<int64_t>(open.size()) + 1 > max_depth_) {
      verdict_ = ScanVerdict::kTooDeep;
      return nullptr;
    } else if (const Markup kind = Identify(p); kind != Markup::kElement) {
      p = Leaf(kind, p, false);
    } else {
      p = StartTag(p, &end_tag, &empty);
      if (p != nullptr && !empty) open.push_back(end_tag);
    }
    with_white = p;
    p = Skip(p);
  }
}

}  // namespace

bool NestsTooDeeply(const char* text, TiXmlEncoding encoding,
                    int32_t max_depth) {
  return ScanLimits(text, encoding, max_depth, INT32_MAX) ==
         ScanVerdict::kTooDeep;
}

ScanVerdict ScanLimits(const char* text, TiXmlEncoding encoding,
                       int32_t max_depth, int32_t max_attributes) {
  return NestingScan(encoding, max_depth, max_attributes).Scan(text);
}

}  // namespace vz

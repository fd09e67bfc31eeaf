#include "xml_text.h"

#include <algorithm>

namespace vzmqtt {

namespace {

// The longest step the library takes over a UTF-8 sequence, past its NUL.
constexpr std::size_t kEndPadding = 4;

struct Shape {
  int depth = 0;       // the deepest nesting of elements
  int attributes = 0;  // the most attributes of one start tag
};

// Closely enough to refuse a text that would take the parser's stack or its
// time: tags are counted outside comments, declarations and quoted attribute
// values, attributes by their '=' outside quotes.
Shape ShapeOf(std::string_view text) {
  Shape shape;
  int depth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '<') continue;
    if (text.compare(at, 4, "<!--") == 0) {
      at = text.find("-->", at);
      if (at == std::string_view::npos) break;
      continue;
    }
    if (text.compare(at, 2, "<?") == 0 || text.compare(at, 2, "<!") == 0) {
      at = text.find('>', at);
      if (at == std::string_view::npos) break;
      continue;
    }
    const bool closing = text.compare(at, 2, "</") == 0;
    char quote = 0;
    int attributes = 0;
    std::size_t end = at + 1;
    for (; end < text.size(); ++end) {
      if (quote != 0) {
        if (text[end] == quote) quote = 0;
      } else if (text[end] == '"' || text[end] == '\'') {
        quote = text[end];
      } else if (text[end] == '=') {
        ++attributes;
      } else if (text[end] == '>') {
        break;
      }
    }
    shape.attributes = std::max(shape.attributes, attributes);
    if (end >= text.size()) break;
    if (closing) {
      --depth;
    } else if (text[end - 1] != '/') {
      shape.depth = std::max(shape.depth, ++depth);
    } else {
      shape.depth = std::max(shape.depth, depth + 1);
    }
    at = end;
  }
  return shape;
}

}  // namespace

bool ParseXmlText(std::string_view text, TiXmlDocument* document,
                  XmlError* error) {
  text = text.substr(0, text.find('\0'));
  const Shape shape = ShapeOf(text);
  if (shape.depth > kXmlMaxDepth) {
    *error = {"file", "elements nested more than " +
                          std::to_string(kXmlMaxDepth) + " levels deep"};
    return false;
  }
  if (shape.attributes > kXmlMaxAttributes) {
    *error = {"file", "an element with more than " +
                          std::to_string(kXmlMaxAttributes) + " attributes"};
    return false;
  }
  std::string padded;
  padded.reserve(text.size() + kEndPadding);
  padded.append(text);
  padded.append(kEndPadding, '\0');
  document->Parse(padded.c_str());
  if (document->Error()) {
    *error = {"line " + std::to_string(document->ErrorRow()),
              document->ErrorDesc()};
    return false;
  }
  return true;
}

}  // namespace vzmqtt

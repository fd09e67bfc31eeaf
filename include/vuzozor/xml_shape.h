/*
 * xml_shape.h: limits for XML a plugin did not write, checked before a
 * parser sees it.
 *
 * Header only, C++ only, built on the standard library alone; nothing here
 * is part of the binary interface. The documents the core hands to every
 * plugin and a plugin's own settings file come from outside the plugin.
 * A recursive parser (TinyXML's) takes one stack frame per level of nesting
 * and time in the square of the attributes of one start tag, so a plugin
 * refuses a text beyond a depth and a count of its own choosing first:
 *
 *   const std::string refusal = vuzozor::XmlShapeRefusal(text, 16, 64);
 *   if (!refusal.empty()) { ... log "settings.xml: " + refusal ... }
 *   const std::string padded = vuzozor::XmlPaddedText(text);
 *   TiXmlDocument document;
 *   document.Parse(padded.c_str());
 *
 * XmlPaddedText() ends the text with NULs: TinyXML steps over a whole UTF-8
 * sequence without looking for the end of the text inside it, so a text that
 * ends in a cut sequence would be read past its end.
 */
#ifndef VZ_XML_SHAPE_H_
#define VZ_XML_SHAPE_H_

#ifndef __cplusplus
#error "<vuzozor/xml_shape.h> is C++ only"
#endif

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace vuzozor {

struct XmlShape {
  int depth = 0;       // the deepest nesting of elements
  int attributes = 0;  // the most attributes of one start tag
};

// The shape of `text`, closely enough to refuse a text that would take the
// parser's stack or its time: tags are counted outside comments,
// declarations and quoted attribute values, attributes by their '=' outside
// quotes. One pass, no allocation.
inline XmlShape XmlShapeOf(std::string_view text) {
  XmlShape shape;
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

// "" when `text` nests elements at most `maxDepth` deep and gives no element
// more than `maxAttributes` attributes; otherwise why not, depth first:
// "elements nested more than 16 levels deep", "an element with more than 64
// attributes".
inline std::string XmlShapeRefusal(std::string_view text, int maxDepth,
                                   int maxAttributes) {
  const XmlShape shape = XmlShapeOf(text);
  if (shape.depth > maxDepth) {
    return "elements nested more than " + std::to_string(maxDepth) +
           " levels deep";
  }
  if (shape.attributes > maxAttributes) {
    return "an element with more than " + std::to_string(maxAttributes) +
           " attributes";
  }
  return std::string();
}

// The longest step TinyXML takes over a UTF-8 sequence, past its NUL.
inline constexpr std::size_t kXmlEndPadding = 4;

// `text` up to its first NUL (where a parser of C strings ends it), then
// kXmlEndPadding NULs.
inline std::string XmlPaddedText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::string padded;
  padded.reserve(text.size() + kXmlEndPadding);
  padded.append(text);
  padded.append(kXmlEndPadding, '\0');
  return padded;
}

}  // namespace vuzozor

#endif  // VZ_XML_SHAPE_H_

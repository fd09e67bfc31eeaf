// Parsing a text the bridge did not write (its settings file, the documents
// the core hands to every plugin) with TinyXML, within limits the library
// does not keep itself.
#ifndef VZ_BRIDGES_MQTT_XML_TEXT_H_
#define VZ_BRIDGES_MQTT_XML_TEXT_H_

#include <tinyxml.h>

#include <string>
#include <string_view>

namespace vzmqtt {

// Elements nested deeper are refused before the library's recursive parser
// sees them.
inline constexpr int kXmlMaxDepth = 16;
// Attributes of one start tag: the library's parse of an element takes time
// in the square of their number.
inline constexpr int kXmlMaxAttributes = 64;

struct XmlError {
  std::string where;  // "file", or "line N" for the library's error
  std::string why;
};

// Parses `text` into `document`; false and `error` when it does not parse or
// is beyond the limits above (<vuzozor/xml_shape.h>). The text is parsed
// from a copy padded with NULs, so that one ending in a cut UTF-8 sequence
// is not read past its end. A NUL inside `text` ends it, as it would for
// the library.
bool ParseXmlText(std::string_view text, TiXmlDocument* document,
                  XmlError* error);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_XML_TEXT_H_

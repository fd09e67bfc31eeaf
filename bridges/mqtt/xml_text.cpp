/*
 * Cuts the text at its first NUL, checks its shape against the limits, and only then lets TinyXML
 * parse it.
 */
#include "xml_text.h"

#include <vuzozor/xml_shape.h>

namespace vzmqtt {

bool ParseXmlText(std::string_view text, TiXmlDocument* document,
                  XmlError* error) {
  // Cut first, so that the shape check and the parser judge the same text.
  text = text.substr(0, text.find('\0'));
  const std::string refusal =
      vuzozor::XmlShapeRefusal(text, kXmlMaxDepth, kXmlMaxAttributes);
  if (!refusal.empty()) {
    *error = {"file", refusal};
    return false;
  }
  document->Parse(vuzozor::XmlPaddedText(text).c_str());
  if (document->Error()) {
    *error = {"line " + std::to_string(document->ErrorRow()),
              document->ErrorDesc()};
    return false;
  }
  return true;
}

}  // namespace vzmqtt

#include <tinyxml.h>

#include "check/check.h"
#include "xml/load_with_backup.h"
#include "xml/xml_document.h"

namespace vz {

bool StandardPrint(const std::string& path, std::string& text,
                   std::string& error) {
  XmlDocument document;
  if (!document.LoadFile(path)) {
    error = path + ": " + WhyNotLoaded(document);
    return false;
  }
  text.clear();
  for (const TiXmlNode* node = document.FirstChild(); node != nullptr;
       node = node->NextSibling()) {
    if (const TiXmlDeclaration* declaration = node->ToDeclaration()) {
      const std::string version = declaration->Version();
      const std::string encoding = declaration->Encoding();
      const std::string standalone = declaration->Standalone();
      text += "<?xml version=\"" + (version.empty() ? "1.0" : version) + "\"";
      if (!encoding.empty()) text += " encoding=\"" + encoding + "\"";
      if (!standalone.empty()) text += " standalone=\"" + standalone + "\"";
      text += "?>\n";
      continue;
    }
    TiXmlPrinter printer;
    node->Accept(&printer);
    text += printer.Str();
  }
  return true;
}

}  // namespace vz

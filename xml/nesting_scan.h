// A non-recursive look ahead at how deeply TinyXML's parser would nest.
#ifndef VZ_XML_NESTING_SCAN_H_
#define VZ_XML_NESTING_SCAN_H_

#include <tinyxml.h>

#include <cstdint>

// True when TiXmlDocument::Parse(text, data, encoding) would, before its
// parse stops (at an error or at the end), meet markup in an element's
// content whose level is above `max_depth`. Levels count the document as 0
// and its top-level nodes as 1; markup is anything starting with '<' that is
// not an end tag (elements, comments, CDATA, declarations, other "<!" and
// "<?" nodes); text is never counted and top-level nodes are never checked.
//
// The text is read by the library's own lexical helpers and leaf parsers, so
// names, quotes, entities, UTF-8 sequences and encoding changes are seen
// exactly as the parser sees them; only the descent into child elements is
// done here, with a heap stack of at most `max_depth` entries. A null or empty
// text gives false. Reentrant.
bool NestsTooDeeply(const char* text, TiXmlEncoding encoding,
                    int32_t max_depth);

#endif  // VZ_XML_NESTING_SCAN_H_

// A non-recursive look ahead at how deeply TinyXML's parser would nest, and
// at how many attributes it would give one element.
#ifndef VZ_XML_NESTING_SCAN_H_
#define VZ_XML_NESTING_SCAN_H_

#include <tinyxml.h>

#include <cstdint>

namespace vz {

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

// What the parse of a text would meet first of the two limits below.
enum class ScanVerdict { kWithinLimits, kTooDeep, kTooManyAttributes };

// As NestsTooDeeply, and with a second limit met in the same pass: a start
// tag (at any level, top-level elements included) whose attribute number
// `max_attributes` + 1 the parser would read gives kTooManyAttributes. The
// library checks each new attribute against all earlier ones of its element,
// so without this limit its parse of one element takes time in the square of
// its attribute count. Whichever limit the parse would reach first decides.
ScanVerdict ScanLimits(const char* text, TiXmlEncoding encoding,
                       int32_t max_depth, int32_t max_attributes);

}  // namespace vz

#endif  // VZ_XML_NESTING_SCAN_H_

// Names and texts from outside (file names, a loader's message, what the
// supervisor says of itself) made fit for an XML 1.0 document.
#ifndef VZ_XML_XML_SAFE_TEXT_H_
#define VZ_XML_XML_SAFE_TEXT_H_

#include <string>

namespace vz {

// `text` with every byte that XML 1.0 cannot carry, or that would act on a
// terminal, written visibly as "\xNN" (two lower-case hex digits): control
// characters (U+0000 to U+001F, DEL, U+0080 to U+009F, each byte of their
// encoding), U+FFFE and U+FFFF, and every byte that is not part of a valid,
// shortest-form UTF-8 sequence. A backslash becomes "\\", so that the form
// reads back to one text only. Everything else, '&', '<' and '"' included
// (the library escapes those when it prints), stays as it is; so the result
// is valid UTF-8 of XML characters only. Any thread.
std::string XmlSafeText(const std::string& text);

}  // namespace vz

#endif  // VZ_XML_XML_SAFE_TEXT_H_

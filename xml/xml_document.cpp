#include "xml/xml_document.h"

#include <cerrno>
#include <cstddef>
#include <string>

#include "xml/nesting_scan.h"

namespace {

// The library steps over a whole UTF-8 sequence without looking for the end
// of the text inside it, so a text that ends in a cut sequence is read past
// its terminating NUL. This many more NULs catch the longest step (4 bytes).
constexpr std::size_t kEndPadding = 4;

}  // namespace

const char* XmlDocument::Parse(const char* text, TiXmlParsingData* data,
                               TiXmlEncoding encoding) {
  own_error_.reset();
  if (text == nullptr) return TiXmlDocument::Parse(text, data, encoding);
  std::string padded(text);
  const std::size_t length = padded.size();
  padded.append(kEndPadding, '\0');
  if (!NestsTooDeeply(padded.c_str(), encoding, max_parse_depth_)) {
    const char* end = TiXmlDocument::Parse(padded.c_str(), data, encoding);
    if (end == nullptr) return nullptr;
    // Where the parse stopped, in the caller's text.
    const std::size_t offset = static_cast<std::size_t>(end - padded.c_str());
    return text + (offset < length ? offset : length);
  }
  TiXmlDocument::ClearError();
  // Raises the library's flag without a location; its table has no entry 17.
  SetError(TIXML_ERROR, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
  own_error_ = OwnError{kXmlErrorNestedTooDeep, kXmlNestedTooDeepText};
  return nullptr;
}

bool XmlDocument::LoadFile(TiXmlEncoding encoding) {
  return LoadFile(Value(), encoding);
}

bool XmlDocument::LoadFile(const char* filename, TiXmlEncoding encoding) {
  // A copy first: `filename` may be Value() itself.
  const std::string name(filename);
  SetValue(name);
  FILE* file;
  do {
    file = std::fopen(name.c_str(), "rbe");
  } while (file == nullptr && errno == EINTR);
  if (file == nullptr) {
    ForgetOwnErrorUnlessInError();
    SetError(TIXML_ERROR_OPENING_FILE, nullptr, nullptr,
             TIXML_ENCODING_UNKNOWN);
    return false;
  }
  const bool loaded = LoadFile(file, encoding);
  std::fclose(file);
  return loaded;
}

bool XmlDocument::LoadFile(FILE* file, TiXmlEncoding encoding) {
  ForgetOwnErrorUnlessInError();
  return TiXmlDocument::LoadFile(file, encoding);
}

int XmlDocument::ErrorId() const {
  return own_error_ ? own_error_->id : TiXmlDocument::ErrorId();
}

const char* XmlDocument::ErrorDesc() const {
  return own_error_ ? own_error_->description.c_str()
                    : TiXmlDocument::ErrorDesc();
}

void XmlDocument::ClearError() {
  TiXmlDocument::ClearError();
  own_error_.reset();
}

void XmlDocument::RecordSaveFailure(const std::string& message) {
  own_error_ = OwnError{kXmlErrorSaveFailed, message};
}

void XmlDocument::ForgetOwnErrorUnlessInError() {
  if (!Error()) own_error_.reset();
}

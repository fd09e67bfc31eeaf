#include "xml/xml_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include "xml/nesting_scan.h"

namespace vz {

namespace {

// The library steps over a whole UTF-8 sequence without looking for the end
// of the text inside it, so a text that ends in a cut sequence is read past
// its terminating NUL. This many more NULs catch the longest step (4 bytes).
constexpr std::size_t kEndPadding = 4;

}  // namespace

const char* XmlDocument::Parse(const char* text, TiXmlParsingData* data,
                               TiXmlEncoding encoding) {
  own_error_.reset();
  file_error_ = 0;
  if (text == nullptr) return TiXmlDocument::Parse(text, data, encoding);
  std::string padded(text);
  const std::size_t length = padded.size();
  padded.append(kEndPadding, '\0');
  const ScanVerdict verdict = ScanLimits(
      padded.c_str(), encoding, max_parse_depth_, kMaxAttributesPerElement);
  if (verdict == ScanVerdict::kWithinLimits) {
    const char* end = TiXmlDocument::Parse(padded.c_str(), data, encoding);
    if (end == nullptr) return nullptr;
    // Where the parse stopped, in the caller's text.
    const std::size_t offset = static_cast<std::size_t>(end - padded.c_str());
    return text + (offset < length ? offset : length);
  }
  TiXmlDocument::ClearError();
  // Raises the library's flag without a location; its table has no entry 17.
  SetError(TIXML_ERROR, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
  own_error_ =
      verdict == ScanVerdict::kTooDeep
          ? OwnError{kXmlErrorNestedTooDeep, kXmlNestedTooDeepText}
          : OwnError{kXmlErrorTooManyAttributes, kXmlTooManyAttributesText};
  return nullptr;
}

bool XmlDocument::LoadFile(TiXmlEncoding encoding) {
  return LoadFile(Value(), encoding);
}

bool XmlDocument::LoadFile(const char* filename, TiXmlEncoding encoding) {
  // A copy first: `filename` may be Value() itself.
  return LoadFileWith(*XmlFileSystem::Default(), std::string(filename),
                      encoding);
}

bool XmlDocument::LoadFileWith(XmlFileSystem& files,
                               const std::string& filename,
                               TiXmlEncoding encoding) {
  const std::string name(filename);
  SetValue(name);
  file_error_ = 0;
  const int fd = files.Open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    ForgetOwnErrorUnlessInError();
    return FailFileCall(error, nullptr);
  }
  const bool loaded = LoadDescriptor(files, fd, encoding);
  files.Close(fd);
  return loaded;
}

bool XmlDocument::LoadFile(FILE* file, TiXmlEncoding encoding) {
  ForgetOwnErrorUnlessInError();
  file_error_ = 0;
  if (file == nullptr) return FailLoad(TIXML_ERROR_OPENING_FILE, nullptr);
  return LoadDescriptor(*XmlFileSystem::Default(), fileno(file), encoding);
}

bool XmlDocument::LoadDescriptor(XmlFileSystem& files, int fd,
                                 TiXmlEncoding encoding) {
  ForgetOwnErrorUnlessInError();
  Clear();
  location.Clear();
  struct stat status;
  if (files.Fstat(fd, &status) != 0) return FailFileCall(errno, nullptr);
  if (!S_ISREG(status.st_mode)) {
    return FailLoad(TIXML_ERROR_OPENING_FILE, kXmlNotRegularFileText);
  }
  const auto limit = static_cast<std::size_t>(kMaxXmlFileBytes);
  if (status.st_size > kMaxXmlFileBytes) {
    return FailLoad(TIXML_ERROR_OPENING_FILE, kXmlFileTooLargeText);
  }
  // One byte more than the size shows a file that grew since fstat.
  std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) {
      if (length > limit) break;
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    const ssize_t n =
        files.Pread(fd, text.data() + length, text.size() - length,
                    static_cast<off_t>(length));
    if (n < 0) return FailFileCall(errno, kXmlReadFailedText);
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > limit) {
    return FailLoad(TIXML_ERROR_OPENING_FILE, kXmlFileTooLargeText);
  }
  if (length == 0) return FailLoad(TIXML_ERROR_DOCUMENT_EMPTY, nullptr);
  text.resize(length);
  // CR LF and a lone CR become LF, up to the first NUL, as the library's
  // load does.
  std::string normalised;
  normalised.reserve(length);
  for (std::size_t i = 0; i < length && text[i] != '\0'; ++i) {
    if (text[i] != '\r') {
      normalised += text[i];
      continue;
    }
    normalised += '\n';
    if (i + 1 < length && text[i + 1] == '\n') ++i;
  }
  Parse(normalised.c_str(), nullptr, encoding);
  return !Error();
}

bool XmlDocument::FailLoad(int id, const char* description) {
  // The library keeps the first error; so do we.
  if (!Error() && description != nullptr) {
    own_error_ = OwnError{id, description};
  }
  SetError(id, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
  return false;
}

bool XmlDocument::FailFileCall(int error, const char* description) {
  file_error_ = error;
  return FailLoad(TIXML_ERROR_OPENING_FILE, description);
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
  file_error_ = 0;
  own_error_.reset();
}

void XmlDocument::RecordSaveFailure(const std::string& message) {
  own_error_ = OwnError{kXmlErrorSaveFailed, message};
}

void XmlDocument::ForgetOwnErrorUnlessInError() {
  if (!Error()) own_error_.reset();
}

}  // namespace vz

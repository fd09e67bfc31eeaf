// The core's XML document: TinyXML's document with a nesting limit.
#ifndef VZ_XML_XML_DOCUMENT_H_
#define VZ_XML_XML_DOCUMENT_H_

#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "xml/xml_file_system.h"

namespace vz {

// A parse refused for nesting; the library's own codes end at 15.
constexpr int kXmlErrorNestedTooDeep = 17;
constexpr char kXmlNestedTooDeepText[] =
    "Elements nested too deeply (exceeds the configured maximum parse depth).";
// A parse refused for an element with too many attributes.
constexpr int kXmlErrorTooManyAttributes = 18;
constexpr char kXmlTooManyAttributesText[] =
    "Element has too many attributes (exceeds the maximum of 256).";
// A failed save: the library's code for a file that cannot be opened.
constexpr int kXmlErrorSaveFailed = TiXmlBase::TIXML_ERROR_OPENING_FILE;
// A file load refused before reading: the same code, with these texts.
constexpr char kXmlNotRegularFileText[] = "Not a regular file.";
constexpr char kXmlFileTooLargeText[] =
    "File too large (exceeds the maximum of 1048576 bytes).";
// A file that opened but could not be read to its end.
constexpr char kXmlReadFailedText[] = "Failed to read file";
constexpr int32_t kDefaultMaxParseDepth = 100;
// Attributes of one element that a parse accepts.
constexpr int32_t kMaxAttributesPerElement = 256;
// The largest file that a file load reads.
constexpr long kMaxXmlFileBytes = 1 << 20;

// A TiXmlDocument for every document the core parses.
//
// 1. Nesting. The document is level 0, its top-level nodes level 1, their
//    children level 2. Parse() and every LoadFile() refuse a node that starts
//    with '<' (element, comment, CDATA, declaration, other markup; not text)
//    at a level above maxParseDepth(), top-level nodes excepted, before the
//    library's recursive parser runs, so no input can exhaust the stack. The
//    refusal is ErrorId() 17 with kXmlNestedTooDeepText, Error() true and no
//    location (ErrorRow() and ErrorCol() 0), and adds no node; it applies
//    only when the library would reach that node, since the first error of a
//    parse is the one reported. Parse() is virtual, so loads through a
//    TiXmlDocument reference are guarded too. In the same pass, a start tag
//    with more than kMaxAttributesPerElement attributes is refused as
//    ErrorId() 18 with kXmlTooManyAttributesText, also without a location,
//    at the attribute beyond the limit: the library's parse of one element
//    takes time in the square of its attribute count.
// 2. Error state. Code 17 and a failed save's code 2 with its message are
//    beyond what the library's document can hold, so they are kept here and
//    shown by this class's ErrorId() and ErrorDesc(); through a TiXmlDocument
//    reference code 17 shows as TIXML_ERROR. They last until the next parse,
//    ClearError(), or a load that fails while Error() is false, just as the
//    library's own code and text would.
// 3. Copies, assignments and Clone() keep the limit and the error state.
// 4. Files are opened with O_CLOEXEC and O_NONBLOCK, so a FIFO never holds
//    up a load. This class's LoadFile() reads a file itself, as the library
//    would (line ends normalised up to the first NUL, then Parse()), after
//    refusing anything that is not a regular file (kXmlNotRegularFileText)
//    or holds more than kMaxXmlFileBytes (kXmlFileTooLargeText), both with
//    ErrorId() kXmlErrorSaveFailed (2, "cannot open") and Error() true:
//    the library's own load allocates whatever size a file reports. An
//    empty file is TIXML_ERROR_DOCUMENT_EMPTY, one that cannot be read
//    TIXML_ERROR_OPENING_FILE. The library's LoadFile() through a
//    TiXmlDocument reference is not limited this way. One thread at a time
//    per document. Parse() reads a copy of the text padded with NULs: the
//    library can step past the end of a text that ends inside a UTF-8
//    sequence.
// 5. Not guarded: operator>>, whose stream reader in the library recurses
//    before any parse. The core never reads documents from streams.
class XmlDocument : public TiXmlDocument {
 public:
  XmlDocument() = default;
  explicit XmlDocument(const char* name) : TiXmlDocument(name) {}
  explicit XmlDocument(const std::string& name) : TiXmlDocument(name) {}

  int32_t maxParseDepth() const { return max_parse_depth_; }
  void SetMaxParseDepth(int32_t depth) { max_parse_depth_ = depth; }

  const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;

  // The library's loads ("rb", line ends normalised, encoding detected),
  // within the limits of 4. above; the FILE* form reads from the start of
  // the file, by its descriptor.
  bool LoadFile(TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
  bool LoadFile(const char* filename,
                TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
  bool LoadFile(const std::string& filename,
                TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) {
    return LoadFile(filename.c_str(), encoding);
  }
  bool LoadFile(FILE* file, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
  // LoadFile(filename), its open, fstat and reads made through `files`.
  bool LoadFileWith(XmlFileSystem& files, const std::string& filename,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

  // The errno of the open, fstat or read that failed the last file load; 0
  // when that load read its file whole (whether it then parsed or not), or
  // refused it unread for its kind or size, and after Parse(). Only such a
  // failure says nothing about the file's content: ENOENT that it is not
  // there, EMFILE, ENOMEM, EIO or EACCES that this process cannot read it
  // now.
  int fileError() const { return file_error_; }

  int ErrorId() const;
  const char* ErrorDesc() const;
  void ClearError();

  // Sets ErrorId() to kXmlErrorSaveFailed and ErrorDesc() to `message` and
  // leaves Error() as it is: a save reports failure by its result.
  void RecordSaveFailure(const std::string& message);

  XmlDocument* Clone() const override { return new XmlDocument(*this); }

 private:
  struct OwnError {
    int id;
    std::string description;
  };

  // A load failing before its parse sets the library's error only when none
  // is set, and that error then replaces ours as well.
  void ForgetOwnErrorUnlessInError();
  // A load failing before its parse, with the library's `id` and, when not
  // null, a text of our own.
  bool FailLoad(int id, const char* description);
  // FailLoad for a failed system call, whose errno is `error`.
  bool FailFileCall(int error, const char* description);
  bool LoadDescriptor(XmlFileSystem& files, int fd, TiXmlEncoding encoding);

  int32_t max_parse_depth_ = kDefaultMaxParseDepth;
  std::optional<OwnError> own_error_;
  int file_error_ = 0;
};

}  // namespace vz

#endif  // VZ_XML_XML_DOCUMENT_H_

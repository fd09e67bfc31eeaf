// Fuzzes the XML load path with its nesting limit.
//
// Input: one byte of mode, then the text. Mode bits 0-1 choose what is on
// disk before LoadFileWithBackup: 0 the text as the target; 1 the text as
// the backup only; 2 and 3 the text cut in two at a point taken from the
// mode, the first part as the target and the second as the backup.
//
// Checked:
// - XmlDocument::Parse never reads past the end of its text (a page that
//   cannot be read follows it).
// - XmlDocument::Parse agrees with TinyXML's own parser wherever that parser
//   can run safely (nesting up to 1000): a document the library accepts with
//   no markup deeper than 100 and no element with more than 256 attributes
//   parses to the same print; one beyond either limit is refused with code
//   17 or 18 and no location; a library error is the same error unless a
//   limit refused first.
// - LoadFileWithBackup keeps its table: target used and backup deleted;
//   backup used and moved to the target's name; or neither, with no file
//   moved or deleted. A loaded document never nests deeper than the limit
//   nor has an element with more attributes than allowed.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "xml/load_with_backup.h"
#include "xml/nesting_scan.h"
#include "xml/xml_document.h"

namespace {

#define VZ_CHECK(condition)         \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)

constexpr int32_t kSafeLibraryDepth = 1000;

// The text with its terminating NUL as the last byte before a page that
// cannot be read, so that any read past the end faults at once, in the
// library's code as in ours.
class GuardedText {
 public:
  explicit GuardedText(const std::string& text) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = (text.size() + 1 + page - 1) / page * page + page;
    void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    map_ = static_cast<char*>(map);
    if (mprotect(map_ + size_ - page, page, PROT_NONE) != 0) std::abort();
    text_ = map_ + size_ - page - text.size() - 1;
    std::memcpy(text_, text.c_str(), text.size() + 1);
  }
  ~GuardedText() { munmap(map_, size_); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  const char* c_str() const { return text_; }

 private:
  char* map_;
  std::size_t size_;
  char* text_;
};

// The deepest level of a node that the nesting limit counts (anything but
// plain text), iteratively; the document is level 0.
int DeepestMarkup(const TiXmlNode& document) {
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> stack{{&document, 0}};
  while (!stack.empty()) {
    auto [node, level] = stack.back();
    stack.pop_back();
    const TiXmlText* text = node->ToText();
    if (level > 0 && (text == nullptr || text->CDATA()) && level > deepest) {
      deepest = level;
    }
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
      stack.emplace_back(child, level + 1);
    }
  }
  return deepest;
}

// The most attributes of any one element, iteratively.
int MostAttributes(const TiXmlNode& document) {
  int most = 0;
  std::vector<const TiXmlNode*> stack{&document};
  while (!stack.empty()) {
    const TiXmlNode* node = stack.back();
    stack.pop_back();
    if (const TiXmlElement* element = node->ToElement()) {
      int count = 0;
      for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr;
           a = a->Next()) {
        ++count;
      }
      if (count > most) most = count;
    }
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
      stack.push_back(child);
    }
  }
  return most;
}

bool WithinLimits(const TiXmlDocument& document) {
  return DeepestMarkup(document) <= vz::kDefaultMaxParseDepth &&
         MostAttributes(document) <= vz::kMaxAttributesPerElement;
}

// Refused by one of the document's own limits.
bool RefusedByALimit(const vz::XmlDocument& document) {
  return document.Error() &&
         (document.ErrorId() == vz::kXmlErrorNestedTooDeep ||
          document.ErrorId() == vz::kXmlErrorTooManyAttributes);
}

std::string Print(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  document.Accept(&printer);
  return printer.Str();
}

void CheckParse(const std::string& text) {
  vz::XmlDocument guarded;
  guarded.Parse(GuardedText(text).c_str());
  if (!guarded.Error()) {
    VZ_CHECK(WithinLimits(guarded));
  } else if (guarded.ErrorId() == vz::kXmlErrorNestedTooDeep) {
    VZ_CHECK(guarded.ErrorRow() == 0 && guarded.ErrorCol() == 0);
    VZ_CHECK(std::string(guarded.ErrorDesc()) == vz::kXmlNestedTooDeepText);
  } else if (guarded.ErrorId() == vz::kXmlErrorTooManyAttributes) {
    VZ_CHECK(guarded.ErrorRow() == 0 && guarded.ErrorCol() == 0);
    VZ_CHECK(std::string(guarded.ErrorDesc()) == vz::kXmlTooManyAttributesText);
  }
  // The library may step up to 3 bytes past the end of a text cut inside a
  // UTF-8 sequence; the reference parses get room for that.
  const std::string padded = text + std::string(4, '\0');
  if (vz::NestsTooDeeply(padded.c_str(), TIXML_DEFAULT_ENCODING,
                         kSafeLibraryDepth)) {
    // An element with too many attributes may come first.
    VZ_CHECK(RefusedByALimit(guarded));
    return;
  }
  TiXmlDocument library;
  library.Parse(padded.c_str());
  if (!library.Error()) {
    if (WithinLimits(library)) {
      VZ_CHECK(!guarded.Error());
      VZ_CHECK(Print(guarded) == Print(library));
    } else {
      VZ_CHECK(RefusedByALimit(guarded));
    }
    return;
  }
  VZ_CHECK(guarded.Error());
  if (!RefusedByALimit(guarded)) {
    VZ_CHECK(guarded.ErrorId() == library.ErrorId());
  }
}

// A private directory for the whole run, removed at exit.
const std::string& Directory() {
  static const std::string* const directory = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/vzfuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* path = new std::string(pattern);
    std::atexit([] {
      for (const char* name : {"/core.xml", "/core.xml.bak"}) {
        unlink((Directory() + name).c_str());
      }
      rmdir(Directory().c_str());
    });
    return path;
  }();
  return *directory;
}

std::optional<std::string> Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Place(const std::string& path, const std::optional<std::string>& text) {
  unlink(path.c_str());
  if (text) std::ofstream(path, std::ios::binary) << *text;
}

// Whether `text` loads as a file on its own.
bool Loads(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string path = Directory() + "/probe.xml";
  Place(path, text);
  vz::XmlDocument document;
  const bool loaded = document.LoadFile(path);
  unlink(path.c_str());
  return loaded;
}

void CheckLoad(uint8_t mode, const std::string& text) {
  std::optional<std::string> target, backup;
  switch (mode & 3) {
    case 0:
      target = text;
      break;
    case 1:
      backup = text;
      break;
    default: {
      const std::size_t cut = text.empty() ? 0 : (mode >> 2) % text.size();
      target = text.substr(0, cut);
      backup = text.substr(cut);
    }
  }
  const bool targetLoads = Loads(target);
  const bool backupLoads = Loads(backup);
  const std::string name = Directory() + "/core.xml";
  const std::string backupName = name + ".bak";
  Place(name, target);
  Place(backupName, backup);

  vz::XmlDocument document;
  const bool loaded = vz::LoadFileWithBackup(document, name);
  const std::optional<std::string> nameAfter = Contents(name);
  const std::optional<std::string> backupAfter = Contents(backupName);
  if (targetLoads) {
    VZ_CHECK(loaded && nameAfter == target && !backupAfter);
  } else if (backupLoads) {
    VZ_CHECK(loaded && nameAfter == backup && !backupAfter);
  } else {
    VZ_CHECK(!loaded && nameAfter == target && backupAfter == backup);
  }
  if (loaded) VZ_CHECK(WithinLimits(document));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Parse() reads up to the first NUL, as it would in a file's text.
  CheckParse(text.c_str());
  CheckLoad(data[0], text);
  return 0;
}

/*
 * Turns three XML settings files into checked config structs. A Load function reads the file up to
 * a size limit, Root refuses a bad shape before parsing, and a Parse function takes the attributes
 * through Element, which refuses unknown names, control characters in texts and numbers out of
 * range. The first fault throws a Failure that the Parse function catches, so its caller gets
 * either a complete config or nullopt with the reason in `error`. RecorderConfig then answers
 * lookups by camera number.
 */
#include "config.h"

#include <tinyxml.h>
#include <vuzozor/xml_shape.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "frame.h"

namespace vzmedia {

namespace {

constexpr std::size_t kFileLimit = 64u << 10;  // a settings file, not a store
// A settings file nests two or three elements deep and gives an element a
// dozen attributes at most; the parser is recursive, and slow in the square
// of one element's attributes.
constexpr int kXmlMaxDepth = 8;
constexpr int kXmlMaxAttributes = 64;

// Carries the message from Fail to the catch in the Parse function, through any depth of helpers;
// it does not travel further.
struct Failure {
  std::string text;
};

[[noreturn]] void Fail(const std::string& where, const std::string& why) {
  throw Failure{where + ": " + why};
}

// A view of one element that borrows the node, so the TiXmlDocument must outlive it. The
// constructor compares each attribute with `known`, so a misspelt setting is an error instead of a
// silent default.
class Element {
 public:
  Element(const TiXmlElement* element, std::string file,
          std::set<std::string> known)
      : element_(element), file_(std::move(file)) {
    for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr;
         a = a->Next()) {
      if (known.count(a->Name()) == 0)
        Fail(Field(a->Name()), "unknown attribute");
    }
  }
  bool Has(const char* name) const {
    return element_->Attribute(name) != nullptr;
  }
  // Gives the place for a message: with Fps="0" on a Camera element, Fail adds the reason and the
  // text ends in "Camera Fps: 0 is outside 1..120".
  std::string Field(const std::string& name) const {
    return file_ + ": " + element_->Value() + " " + name;
  }
  std::string Text(const char* name, std::string fallback) const {
    const char* value = element_->Attribute(name);
    if (value == nullptr) return fallback;
    std::string text(value);
    for (char c : text) {
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
      // would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        Fail(Field(name), "holds a control character");
      }
    }
    return text;
  }
  int64_t Number(const char* name, int64_t fallback, int64_t low,
                 int64_t high) const {
    const char* value = element_->Attribute(name);
    if (value == nullptr) return fallback;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(value, &end, 10);
    // An empty value needs its own test, since `end` then points at the NUL just as after a good
    // number. "12x" leaves `end` at the x and is refused.
    if (*value == '\0' || *end != '\0' || errno != 0) {
      Fail(Field(name), std::string("not a number: \"") + value + "\"");
    }
    if (n < low || n > high) {
      Fail(Field(name), std::to_string(n) + " is outside " +
                            std::to_string(low) + ".." + std::to_string(high));
    }
    return n;
  }

 private:
  const TiXmlElement* element_;
  std::string file_;
};

// The returned element belongs to `document`, which the caller must keep for as long as it walks
// the tree.
const TiXmlElement* Root(TiXmlDocument& document, const std::string& text,
                         const std::string& file) {
  const std::string refusal =
      vuzozor::XmlShapeRefusal(text, kXmlMaxDepth, kXmlMaxAttributes);
  if (!refusal.empty()) Fail(file, refusal);
  document.Parse(vuzozor::XmlPaddedText(text).c_str());
  if (document.Error()) {
    Fail(file, std::string("not well-formed XML: ") + document.ErrorDesc());
  }
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) Fail(file, "no root element");
  return root;
}

// A file or folder name component: no separators, not "." or "..".
void CheckName(const Element& e, const char* attribute,
               const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    Fail(e.Field(attribute), "\"" + name + "\" is not a plain name");
  }
}

std::optional<std::string> ReadSmallFile(const std::string& path,
                                         std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  std::string text;
  // Asks for one byte more than the limit: a file of 65536 bytes passes, while a 65537th byte
  // shows that it is too long without reading the rest. For a shorter file gcount gives the true
  // size.
  text.resize(kFileLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kFileLimit) {
    error = path + ": longer than " + std::to_string(kFileLimit) + " bytes";
    return std::nullopt;
  }
  return text;
}

// The return type is that of `parse`, an optional, so one template serves all three configs. When
// the file cannot be read, `parse` is not called and `error` holds the read failure.
template <typename Parse>
auto Load(const std::string& path, std::string& error, Parse parse)
    -> decltype(parse(std::string(), error)) {
  auto text = ReadSmallFile(path, error);
  if (!text) return std::nullopt;
  return parse(*text, error);
}

}  // namespace

// An unlisted camera gets the same form of name, such as "camera-7", that ParseRecorder gives a
// listed one without a Name.
std::string RecorderConfig::CameraFolder(uint32_t number) const {
  for (const auto& camera : cameras) {
    if (camera.number == number) return camera.name;
  }
  return "camera-" + std::to_string(number);
}

// A listed camera's own flag wins over the default. One listed without Record is recorded even
// when the root element says Record="0", because its fallback is 1.
bool RecorderConfig::Records(uint32_t number) const {
  for (const auto& camera : cameras) {
    if (camera.number == number) return camera.record;
  }
  return recordByDefault;
}

// The order of the file is kept and matters: the camera plugin numbers cameras by their position
// in this list, so an element added in the middle shifts the numbers after it.
std::optional<std::vector<CameraConfig>> ParseCameras(const std::string& text,
                                                      std::string& error) {
  try {
    TiXmlDocument document;
    const TiXmlElement* root = Root(document, text, kCamerasFile);
    std::vector<CameraConfig> cameras;
    std::set<std::string> names;
    for (const TiXmlElement* c = root->FirstChildElement("Camera");
         c != nullptr; c = c->NextSiblingElement("Camera")) {
      Element e(c, kCamerasFile,
                {"Name", "Url", "File", "Pattern", "Width", "Height", "Fps",
                 "BitrateKbps"});
      // Tested before the camera is added, so exactly kMaxCameras are accepted and the next one
      // fails.
      if (cameras.size() == kMaxCameras) {
        Fail(kCamerasFile,
             "more than " + std::to_string(kMaxCameras) + " cameras");
      }
      CameraConfig camera;
      camera.name = e.Text("Name", "");
      // Name is required: a missing one reads as "", which is refused here.
      CheckName(e, "Name", camera.name);
      if (!names.insert(camera.name).second) {
        Fail(e.Field("Name"), "\"" + camera.name + "\" is listed twice");
      }
      camera.url = e.Text("Url", "");
      camera.file = e.Text("File", "");
      camera.pattern = e.Text("Pattern", "");
      // Each non-empty source counts as 1, so Url with Pattern gives 2 and none gives 0. An
      // attribute present but empty counts as absent.
      const int sources =
          !camera.url.empty() + !camera.file.empty() + !camera.pattern.empty();
      if (sources != 1) {
        Fail(e.Field("Url"), "give exactly one of Url, File and Pattern");
      }
      // rfind from position 0 can match only at the start, which makes it a prefix test; it is
      // case-sensitive.
      if (!camera.url.empty() && camera.url.rfind("rtsp://", 0) != 0 &&
          camera.url.rfind("rtsps://", 0) != 0) {
        Fail(e.Field("Url"),
             "\"" + camera.url + "\" is not an rtsp:// address");
      }
      // The camera plugin puts the pattern into its pipeline description as text, where a space or
      // "!" would change the pipeline. Url and File are set there as a property instead.
      for (char ch : camera.pattern) {
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-')) {
          Fail(e.Field("Pattern"),
               "\"" + camera.pattern + "\" is no pattern name");
        }
      }
      camera.width = static_cast<int>(e.Number("Width", 640, 16, 7680));
      camera.height = static_cast<int>(e.Number("Height", 360, 16, 4320));
      camera.fps = static_cast<int>(e.Number("Fps", 25, 1, 120));
      camera.bitrateKbps =
          static_cast<int>(e.Number("BitrateKbps", 1000, 16, 100000));
      cameras.push_back(std::move(camera));
    }
    return cameras;
  } catch (const Failure& failure) {
    error = failure.text;
    return std::nullopt;
  }
}

std::optional<RecorderConfig> ParseRecorder(const std::string& text,
                                            std::string& error) {
  try {
    TiXmlDocument document;
    const TiXmlElement* root = Root(document, text, kRecorderFile);
    Element e(root, kRecorderFile,
              {"Folder", "SegmentSeconds", "MaxAgeSeconds", "MaxBytes",
               "QueueBytes", "QueueFrames", "TotalQueueBytes", "Record"});
    RecorderConfig config;
    config.folder = e.Text("Folder", config.folder);
    if (config.folder.empty()) Fail(e.Field("Folder"), "must not be empty");
    config.segmentSeconds =
        static_cast<int>(e.Number("SegmentSeconds", 60, 1, 3600));
    config.maxAgeSeconds = e.Number("MaxAgeSeconds", 0, 0, int64_t{1} << 40);
    config.maxBytes = e.Number("MaxBytes", 0, 0, int64_t{1} << 60);
    // The upper bounds need int64_t, as 1 << 32 overflows an int; the lower one, 65536, fits.
    config.queueBytes =
        e.Number("QueueBytes", config.queueBytes, 1 << 16, int64_t{1} << 32);
    config.queueFrames =
        e.Number("QueueFrames", config.queueFrames, 2, 1 << 20);
    config.totalQueueBytes = e.Number("TotalQueueBytes", config.totalQueueBytes,
                                      1 << 16, int64_t{1} << 40);
    config.recordByDefault = e.Number("Record", 1, 0, 1) == 1;
    std::set<uint32_t> numbers;
    std::set<std::string> names;
    for (const TiXmlElement* c = root->FirstChildElement("Camera");
         c != nullptr; c = c->NextSiblingElement("Camera")) {
      Element ce(c, kRecorderFile, {"Number", "Name", "Record"});
      RecordedCamera camera;
      // Number would return its fallback for a missing attribute, and the element would pass as
      // camera 0.
      if (!ce.Has("Number")) Fail(ce.Field("Number"), "missing");
      camera.number = static_cast<uint32_t>(
          ce.Number("Number", 0, 0, static_cast<int64_t>(kMaxCameras) - 1));
      camera.name = ce.Text("Name", "camera-" + std::to_string(camera.number));
      CheckName(ce, "Name", camera.name);
      camera.record = ce.Number("Record", 1, 0, 1) == 1;
      // Names must differ as well as numbers, since CameraFolder returns them. Defaults count too:
      // camera 2 without a Name clashes with camera 3 named "camera-2".
      if (!numbers.insert(camera.number).second ||
          !names.insert(camera.name).second) {
        Fail(ce.Field("Number"), "camera " + std::to_string(camera.number) +
                                     " (" + camera.name + ") is listed twice");
      }
      config.cameras.push_back(std::move(camera));
    }
    return config;
  } catch (const Failure& failure) {
    error = failure.text;
    return std::nullopt;
  }
}

std::optional<PlaybackConfig> ParsePlayback(const std::string& text,
                                            std::string& error) {
  try {
    TiXmlDocument document;
    const TiXmlElement* root = Root(document, text, kPlaybackFile);
    Element e(root, kPlaybackFile,
              {"Camera", "FromMs", "Stream", "File", "DelayMs", "Speed"});
    PlaybackConfig config;
    config.camera = static_cast<uint32_t>(
        e.Number("Camera", 0, 0, static_cast<int64_t>(kMaxCameras) - 1));
    config.fromMs =
        e.Number("FromMs", 0, -(int64_t{1} << 50), int64_t{1} << 50);
    config.stream =
        static_cast<uint32_t>(e.Number("Stream", 1, 1, 0xFFFFFFFFll));
    config.file = e.Text("File", config.file);
    // The size test keeps size() - 4 from wrapping on a short name, and refuses a bare ".mkv" with
    // nothing before the extension.
    const bool mkv =
        config.file.size() > 4 &&
        config.file.compare(config.file.size() - 4, 4, ".mkv") == 0;
    const bool annexB =
        config.file.size() > 5 &&
        config.file.compare(config.file.size() - 5, 5, ".h264") == 0;
    if (!mkv && !annexB) Fail(e.Field("File"), "give a .h264 or .mkv file");
    // The upper bound is 86400000 ms, one day.
    config.delayMs = e.Number("DelayMs", 0, 0, 24 * 3600 * 1000);
    config.realTime = e.Number("Speed", 1, 0, 1) == 1;
    return config;
  } catch (const Failure& failure) {
    error = failure.text;
    return std::nullopt;
  }
}

// `path` appears in read failures only; ParseCameras names kCamerasFile in its messages whatever
// path was read.
std::optional<std::vector<CameraConfig>> LoadCameras(const std::string& path,
                                                     std::string& error) {
  return Load(path, error, ParseCameras);
}
std::optional<RecorderConfig> LoadRecorder(const std::string& path,
                                           std::string& error) {
  return Load(path, error, ParseRecorder);
}
std::optional<PlaybackConfig> LoadPlayback(const std::string& path,
                                           std::string& error) {
  return Load(path, error, ParsePlayback);
}

}  // namespace vzmedia

// The recorder's files: <folder>/<camera>/<start>.mkv, <start> the unix time
// in milliseconds of the segment's first frame. The open segment is
// <start>.mkv.part until it is closed; one an earlier run left open is
// renamed <start>.partial.mkv when the recorder starts.
#ifndef VZ_MEDIA_SEGMENTS_H_
#define VZ_MEDIA_SEGMENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vzmedia {

struct SegmentFile {
  std::string path;
  int64_t startMs = 0;
  int64_t bytes = 0;
  bool partial = false;  // left open by an earlier run
};

inline constexpr const char* kOpenSuffix = ".mkv.part";

std::string SegmentName(int64_t startMs);
// The start of a segment file's name, or nothing for another file.
std::optional<int64_t> SegmentStart(const std::string& name, bool& partial);

// The segments in `folder` (one camera's), oldest first.
std::vector<SegmentFile> ListSegments(const std::string& folder);
// Renames the open segments an earlier run left in `folder` to
// <start>.partial.mkv; returns their new names.
std::vector<std::string> AdoptLeftovers(const std::string& folder);
// Creates `folder` and its parents; false with `error` set.
bool MakeFolders(const std::string& folder, std::string& error);

}  // namespace vzmedia

#endif  // VZ_MEDIA_SEGMENTS_H_

#include "segments.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vzmedia {

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Digits only, at most 15 of them (a unix time in ms until the year 33658).
std::optional<int64_t> Digits(const std::string& text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

}  // namespace

std::string SegmentName(int64_t startMs) {
  return std::to_string(startMs) + ".mkv";
}

std::optional<int64_t> SegmentStart(const std::string& name, bool& partial) {
  partial = EndsWith(name, ".partial.mkv");
  if (partial) return Digits(name.substr(0, name.size() - 12));
  if (EndsWith(name, ".mkv")) return Digits(name.substr(0, name.size() - 4));
  return std::nullopt;
}

std::vector<SegmentFile> ListSegments(const std::string& folder) {
  std::vector<SegmentFile> segments;
  for (const auto& name : Names(folder)) {
    SegmentFile segment;
    const auto start = SegmentStart(name, segment.partial);
    if (!start) continue;
    segment.path = folder + "/" + name;
    segment.startMs = *start;
    struct stat info {};
    if (stat(segment.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    segment.bytes = info.st_size;
    segments.push_back(std::move(segment));
  }
  std::sort(segments.begin(), segments.end(),
            [](const SegmentFile& a, const SegmentFile& b) {
              return a.startMs < b.startMs;
            });
  return segments;
}

std::vector<std::string> AdoptLeftovers(const std::string& folder) {
  std::vector<std::string> adopted;
  for (const auto& name : Names(folder)) {
    if (!EndsWith(name, kOpenSuffix)) continue;
    const auto start =
        Digits(name.substr(0, name.size() - std::strlen(kOpenSuffix)));
    if (!start) continue;
    const std::string to = std::to_string(*start) + ".partial.mkv";
    if (std::rename((folder + "/" + name).c_str(),
                    (folder + "/" + to).c_str()) == 0) {
      adopted.push_back(to);
    }
  }
  return adopted;
}

bool MakeFolders(const std::string& folder, std::string& error) {
  std::string path;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    path = folder.substr(0, at);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace vzmedia

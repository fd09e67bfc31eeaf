// The media plugins' settings files in the working folder: cameras.xml (the
// camera plugin), recorder.xml (the recorder) and playback.xml (the
// playback sink). A file that cannot be read or holds a value out of range
// is refused as a whole, with a reason naming the file, element and
// attribute.
#ifndef VZ_MEDIA_CONFIG_H_
#define VZ_MEDIA_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vzmedia {

inline constexpr const char* kCamerasFile = "cameras.xml";
inline constexpr const char* kRecorderFile = "recorder.xml";
inline constexpr const char* kPlaybackFile = "playback.xml";

struct CameraConfig {
  std::string name;
  // Exactly one of the three sources.
  std::string url;      // rtsp://...
  std::string file;     // .mp4/.mov (qtdemux) or .mkv (matroskademux)
  std::string pattern;  // a videotestsrc pattern: smpte, ball, snow, ...
  // The pattern's picture and encoder.
  int width = 640;
  int height = 360;
  int fps = 25;
  int bitrateKbps = 1000;
};

struct RecordedCamera {
  uint32_t number = 0;
  std::string name;  // the segment folder's name
  bool record = true;
};

struct RecorderConfig {
  std::string folder = "recordings";
  int segmentSeconds = 60;
  // Retention: segments older than this (0: no limit) are deleted, then the
  // oldest until the total is at most maxBytes (0: no limit).
  int64_t maxAgeSeconds = 0;
  int64_t maxBytes = 0;
  // The bound of each camera's queue to its writer thread.
  int64_t queueBytes = 32 << 20;
  int64_t queueFrames = 1024;
  // The bound over all cameras together: their queues and the frames in
  // their writers' pipelines. 64 cameras at 4 Mbit/s for 8 seconds of a
  // stalled disk; without it 64 cameras could hold 64 * (32 + 16) MiB.
  int64_t totalQueueBytes = 256 << 20;
  bool recordByDefault = true;  // cameras not listed below
  std::vector<RecordedCamera> cameras;

  // The folder of camera `number`: its Name, or "camera-<number>".
  std::string CameraFolder(uint32_t number) const;
  bool Records(uint32_t number) const;
};

struct PlaybackConfig {
  uint32_t camera = 0;
  // Unix ms; a negative value counts back from the time of the request.
  int64_t fromMs = 0;
  uint32_t stream = 1;
  std::string file = "playback.h264";  // .h264 (Annex B) or .mkv
  int64_t delayMs = 0;                 // after Open, before the request
  bool realTime = true;                // Speed="1"; 0: as fast as taken
};

// Each returns the settings, or nothing with `error` set.
std::optional<std::vector<CameraConfig>> LoadCameras(const std::string& path,
                                                     std::string& error);
std::optional<RecorderConfig> LoadRecorder(const std::string& path,
                                           std::string& error);
std::optional<PlaybackConfig> LoadPlayback(const std::string& path,
                                           std::string& error);

// The same from a document's text, for the unit tests.
std::optional<std::vector<CameraConfig>> ParseCameras(const std::string& text,
                                                      std::string& error);
std::optional<RecorderConfig> ParseRecorder(const std::string& text,
                                            std::string& error);
std::optional<PlaybackConfig> ParsePlayback(const std::string& text,
                                            std::string& error);

}  // namespace vzmedia

#endif  // VZ_MEDIA_CONFIG_H_

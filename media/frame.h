// The media plugins' events: one video frame per event, and the classes,
// kinds and identifiers the camera, recorder and playback_sink plugins agree
// on. Built against the plugin SDK only.
//
// A frame event's data block is a FrameHeader followed by one H.264 access
// unit in Annex B byte-stream form (start codes, SPS and PPS in front of
// every keyframe). All header words are in host order; a reader takes
// `headerSize` bytes of header, ignores the ones past the fields it knows,
// and finds the access unit right after them.
#ifndef VZ_MEDIA_FRAME_H_
#define VZ_MEDIA_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vzmedia {

// Plugin identifiers (plugin numbers 0x0A1..0x0A3).
inline constexpr uint32_t kCameraId = 0x00A10000u;
inline constexpr uint32_t kRecorderId = 0x00A20000u;
inline constexpr uint32_t kPlaybackSinkId = 0x00A30000u;

// Camera numbers: the camera's position in cameras.xml, in the low byte of
// each class below.
inline constexpr uint32_t kCameraBits = 0xFFu;
inline constexpr std::size_t kMaxCameras = 64;  // one thread and pipeline each

// Live frames: kind VZ_KIND_GATE, class VZ_CLASS_GATED | kFrameClass | camera,
// `admit` 1 on keyframes.
inline constexpr uint32_t kFrameClass = 0x00100000u;
// Played-back frames: kind VZ_KIND_USER_008, class kPlaybackFrameClass |
// camera, on the stream of the request.
inline constexpr uint32_t kPlaybackFrameClass = 0x00200000u;
// A closed segment: kind VZ_KIND_USER_008, class kSegmentClass | camera, data
// <Segment Camera= File= StartMs= EndMs= Bytes= Frames= FramesLost=/>.
inline constexpr uint32_t kSegmentClass = 0x00400000u;
// A recording command: kind VZ_KIND_USER_008, class kCommandClass | camera,
// data "start" or "stop".
inline constexpr uint32_t kCommandClass = 0x00800000u;
// A playback request: a direct request of kind VZ_KIND_USER_008, class
// kPlaybackRequestClass, a non-zero stream, data
// <Playback Camera="<number>" FromMs="<unix ms>" [Speed="0|1"]/>.
inline constexpr uint32_t kPlaybackRequestClass = 0x00080000u;
inline constexpr uint32_t kMediaKind = 0x008u;  // VZ_KIND_USER_008

inline constexpr uint32_t kFrameMagic = 0x5246'5A56u;  // "VZFR" in memory
inline constexpr uint16_t kFrameVersion = 1;
inline constexpr uint32_t kFlagKeyframe = 1u << 0;
// A played-back stream's last event: a header without an access unit, sent
// when the recording ends (not when the stream is cancelled).
inline constexpr uint32_t kFlagEnd = 1u << 1;

struct FrameHeader {
  uint32_t magic;       // 0: kFrameMagic
  uint16_t version;     // 4: kFrameVersion
  uint16_t headerSize;  // 6: bytes from the start to the access unit
  uint32_t camera;      // 8: camera number
  uint32_t flags;       // 12: bit 0: keyframe (an IDR access unit);
                        //     bit 1: end of a played-back stream
  int64_t ptsNs;        // 16: presentation time, ns, from the stream
  int64_t postMonoNs;   // 24: CLOCK_MONOTONIC at the post, ns (latency)
  int64_t wallNs;       // 32: CLOCK_REALTIME of the frame, ns since 1970
};
static_assert(sizeof(FrameHeader) == 40, "frame header layout");

struct FrameView {
  FrameHeader header;
  const uint8_t* unit;  // the access unit
  std::size_t unitSize;
};

// The frame in `length` bytes at `data`, or nothing when they hold no frame
// header of this layout (wrong magic, a header size smaller than known or
// past the end).
inline std::optional<FrameView> ParseFrame(const void* data,
                                           std::size_t length) {
  FrameView view{};
  if (data == nullptr || length < sizeof(FrameHeader)) return std::nullopt;
  std::memcpy(&view.header, data, sizeof(FrameHeader));
  if (view.header.magic != kFrameMagic ||
      view.header.headerSize < sizeof(FrameHeader) ||
      view.header.headerSize > length) {
    return std::nullopt;
  }
  view.unit = static_cast<const uint8_t*>(data) + view.header.headerSize;
  view.unitSize = length - view.header.headerSize;
  return view;
}

}  // namespace vzmedia

#endif  // VZ_MEDIA_FRAME_H_

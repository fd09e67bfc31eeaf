// What the media plugins share of GStreamer: starting it once, owning its
// objects, the clocks of the frame header, and the elementary-stream writer
// (an appsrc pipeline into a Matroska or an Annex B file).
#ifndef VZ_MEDIA_GST_SUPPORT_H_
#define VZ_MEDIA_GST_SUPPORT_H_

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vzmedia {

// Initialises GStreamer once per process; false with `error` set when it
// cannot be.
bool StartGstreamer(std::string& error);

struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_object_unref(object);
  }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, GstObjectUnref>;

// The pipeline of `description`, or null with `error` set.
ElementPtr ParsePipeline(const std::string& description, std::string& error);

// Takes the next error or end-of-stream message of `bus` within `timeout`
// (0: only one already there). Returns 0 for none, 1 for end of stream, -1
// for an error, whose text (with its source element) goes into `error`.
int PopEnd(GstBus* bus, GstClockTime timeout, std::string& error);

int64_t MonotonicNs();
int64_t WallNs();

// One elementary H.264 stream into a file: "appsrc ! h264parse ! matroskamux
// ! filesink" for .mkv, "appsrc ! filesink" for an Annex B .h264 file.
// Push never waits on the disk: appsrc queues, the pipeline's own thread
// writes; above kQueueBytes it refuses. Not thread-safe: one owner thread.
class StreamWriter {
 public:
  // The writer's own queue between the caller and the file: a few seconds
  // of video at high bit rates, and what a slow disk may be behind.
  static constexpr uint64_t kQueueBytes = 16u << 20;
  // How long Finish waits for the file's end to be written.
  static constexpr std::chrono::seconds kFinishWait{10};

  StreamWriter() = default;
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  bool Open(const std::string& path, bool matroska, std::string& error);
  bool open() const { return pipeline_ != nullptr; }
  // Queues one access unit at `ptsNs` from the start of the file. False when
  // refused: the queue is at its bound (`error` empty) or the pipeline has
  // failed (`error` says why; the writer is then closed).
  bool Push(const uint8_t* unit, std::size_t size, int64_t ptsNs, bool keyframe,
            std::string& error);
  // The bytes queued in the pipeline's appsrc now; 0 when closed.
  uint64_t QueuedBytes() const;
  // Ends the file and closes it: true when its end was written.
  bool Finish(std::string& error);
  // Closes at once without ending the file.
  void Abort();

 private:
  ElementPtr pipeline_;
  GstElement* source_ = nullptr;  // owned by pipeline_
  BusPtr bus_;
  int64_t lastPts_ = -1;
};

}  // namespace vzmedia

#endif  // VZ_MEDIA_GST_SUPPORT_H_

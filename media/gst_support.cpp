/*
 * Starts GStreamer, builds pipelines from text, reads their outcome from the bus and writes H.264
 * access units into a file through an appsrc pipeline. A StreamWriter goes through Open, any
 * number of Push calls and then Finish, or Abort to give up. Push only hands frames to appsrc, so
 * a failure on the pipeline's own threads shows up later as a bus message, which the next Push or
 * Finish picks up. Abort is the one way back to the closed state, and Open, Push, Finish and the
 * destructor all go through it.
 */
#include "gst_support.h"

#include <gst/app/gstappsrc.h>
#include <time.h>

#include <mutex>

namespace vzmedia {

// The first call does the work and others wait for it in call_once, so the statics can be read
// afterwards without a lock. A failure is kept too: later calls report the same text and do not
// try again.
bool StartGstreamer(std::string& error) {
  static std::once_flag once;
  static bool started = false;
  static std::string failure;
  std::call_once(once, [] {
    GError* gerror = nullptr;
    started = gst_init_check(nullptr, nullptr, &gerror) != FALSE;
    if (!started) {
      failure = gerror != nullptr ? gerror->message : "gst_init_check failed";
      g_clear_error(&gerror);
    }
  });
  if (!started) error = "GStreamer did not start: " + failure;
  return started;
}

// With the fatal-errors flag a description that is only partly usable, such as one naming a
// missing element, gives an error and not an incomplete pipeline.
ElementPtr ParsePipeline(const std::string& description, std::string& error) {
  GError* gerror = nullptr;
  GstElement* pipeline = gst_parse_launch_full(
      description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &gerror);
  if (gerror != nullptr) {
    error = gerror->message;
    g_clear_error(&gerror);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
  }
  if (pipeline == nullptr) error = "no pipeline";
  return ElementPtr(pipeline);
}

int PopEnd(GstBus* bus, GstClockTime timeout, std::string& error) {
  // The filtered pop discards messages of other types that it meets, so nothing else can rely on
  // reading them from this bus.
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, timeout,
      static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  if (message == nullptr) return 0;
  int result = 1;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* gerror = nullptr;
    gst_message_parse_error(message, &gerror, nullptr);
    error = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
            (gerror != nullptr ? gerror->message : "unknown error");
    g_clear_error(&gerror);
    result = -1;
  }
  gst_message_unref(message);
  return result;
}

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t WallNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

StreamWriter::~StreamWriter() { Abort(); }

bool StreamWriter::Open(const std::string& path, bool matroska,
                        std::string& error) {
  // A writer that is still open drops its current file here without ending it; call Finish first
  // to keep that file complete.
  Abort();
  const std::string description =
      std::string(
          "appsrc name=src format=time is-live=false "
          "caps=video/x-h264,stream-format=byte-stream,alignment=au ") +
      (matroska ? "! h264parse ! matroskamux ! " : "! ") + "filesink name=sink";
  ElementPtr pipeline = ParsePipeline(description, error);
  if (!pipeline) return false;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline.get()), "src");
  // Unbuffered: each frame reaches the file as the muxer writes it, so a
  // process killed mid-file leaves all but the frame being written.
  g_object_set(sink, "location", path.c_str(), "buffer-mode", 2, nullptr);
  // g_object_set is variadic, so the number must have exactly the property's 64-bit type. This
  // limit alone does not make appsrc refuse a buffer; the check in Push does that.
  g_object_set(source, "max-bytes", static_cast<guint64>(kQueueBytes), nullptr);
  gst_object_unref(sink);
  bus_.reset(gst_element_get_bus(pipeline.get()));
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    // The error is read before the change to NULL, because that change flushes a pipeline's bus.
    if (PopEnd(bus_.get(), 0, error) != -1)
      error = "the pipeline did not start";
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    gst_object_unref(source);
    bus_.reset();
    return false;
  }
  source_ = source;
  gst_object_unref(source);  // the pipeline holds it
  pipeline_ = std::move(pipeline);
  lastPts_ = -1;
  return true;
}

bool StreamWriter::Push(const uint8_t* unit, std::size_t size, int64_t ptsNs,
                        bool keyframe, std::string& error) {
  error.clear();
  if (!pipeline_) {
    error = "not open";
    return false;
  }
  // A zero timeout only looks at what is already on the bus, so this check does not delay the
  // caller.
  if (PopEnd(bus_.get(), 0, error) == -1) {
    Abort();
    return false;
  }
  // With 16,777,000 bytes queued, a unit of 300 would pass the bound of 16,777,216 and is refused.
  // It leaves lastPts_ alone and `error` empty, which tells a full queue from a failed pipeline.
  if (gst_app_src_get_current_level_bytes(GST_APP_SRC(source_)) + size >
      kQueueBytes) {
    return false;
  }
  // Timestamps only grow: a stream's clock that steps back by less than a
  // frame would make the muxer refuse the stream.
  if (ptsNs <= lastPts_) ptsNs = lastPts_ + 1000000;
  lastPts_ = ptsNs;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  // The unit is copied, so the caller may reuse its memory as soon as Push returns.
  gst_buffer_fill(buffer, 0, unit, size);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(ptsNs);
  GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(ptsNs);
  if (!keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  // The push takes over the buffer even when it fails, so it must not be released here.
  if (gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) != GST_FLOW_OK) {
    if (PopEnd(bus_.get(), 0, error) != -1)
      error = "the pipeline refused a frame";
    Abort();
    return false;
  }
  return true;
}

uint64_t StreamWriter::QueuedBytes() const {
  if (source_ == nullptr) return 0;
  return gst_app_src_get_current_level_bytes(GST_APP_SRC(source_));
}

bool StreamWriter::Finish(std::string& error) {
  if (!pipeline_) {
    error = "not open";
    return false;
  }
  // The end marker queues behind the frames already pushed, so they are written first; the wait
  // below covers both.
  gst_app_src_end_of_stream(GST_APP_SRC(source_));
  const int end = PopEnd(
      bus_.get(),
      static_cast<GstClockTime>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(kFinishWait)
              .count()),
      error);
  if (end == 0) {
    error = "the end of the file was not written within " +
            std::to_string(kFinishWait.count()) + " seconds";
  }
  Abort();
  return end == 1;
}

void StreamWriter::Abort() {
  // An element has to be in the NULL state before its last reference goes, and this stops the
  // streaming threads as well. Calling Abort on a closed writer does nothing.
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  pipeline_.reset();
  bus_.reset();
  source_ = nullptr;
}

}  // namespace vzmedia

// The camera plugin: one GStreamer pipeline per camera of cameras.xml, each
// ending in an appsink whose streaming thread posts every H.264 access unit
// as a gated event (frame.h). A supervising thread of the plugin's own
// restarts a pipeline that fails, ends or falls silent, after a wait that
// doubles from 1 to 30 seconds. No core thread ever waits on GStreamer.
#include <gst/app/gstappsink.h>
#include <vuzozor/locking.h>
#include <vuzozor/plugin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "frame.h"
#include "gst_support.h"
#include "rate_log.h"

namespace vzmedia {
namespace {

using Clock = std::chrono::steady_clock;

vuzozor::Plugin plugin;

// How often the supervising thread looks at the pipelines' buses.
constexpr std::chrono::milliseconds kSupervisePeriod{100};
// The wait before reconnecting a lost camera: doubles from the first to the
// last, so a camera that is gone for good costs one attempt in 30 seconds.
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLastRetry{30};
// A playing camera that sends nothing for this long is restarted: a cable
// pulled without a TCP reset gives no error for minutes.
constexpr std::chrono::seconds kSilenceLimit{10};
// Frames the appsink holds for the streaming thread before dropping the
// oldest; the callback takes each at once, so it fills only on a stall.
constexpr int kSinkBuffers = 64;
// The longest step between two frames' times taken from the stream as it
// is: two seconds, a frame rate of one frame in two seconds.
constexpr int64_t kMaxPtsStepNs = 2000000000;
// The shortest: 5 ms, above the millisecond of Matroska's timestamps, for
// a source that hands over a burst of frames with times close together.
constexpr int64_t kMinPtsStepNs = 5000000;
// The core lets a source pass a bounded number of gated events after each
// one that admits it (766 in this core), and the plugin is one source for
// all its cameras: 64 cameras post 1600 frames a second, so a frame admits
// the plugin again after this many posts, besides every keyframe. Between
// two keyframes of 16 cameras whose streams key together lie 784 frames.
constexpr uint32_t kAdmitEvery = 256;
// The close key: the cameras close before the recorder (0x200), whose
// segments then end with the last frames posted.
constexpr uint32_t kCloseKey = 0x300u;

std::string WithoutPassword(const std::string& url) {
  const auto scheme = url.find("://");
  const auto at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos) return url;
  const auto slash = url.find('/', scheme + 3);
  if (slash != std::string::npos && slash < at) return url;
  return url.substr(0, scheme + 3) + "***@" + url.substr(at + 1);
}

struct Camera {
  CameraConfig config;
  uint32_t number = 0;
  std::string label;  // "camera 'front' (0)"

  // The supervising thread's alone.
  ElementPtr pipeline;
  BusPtr bus;
  Clock::time_point retryAt{};
  Clock::time_point startedAt{};
  std::chrono::seconds backoff = kFirstRetry;

  // The appsink's streaming thread's alone; a pipeline's thread ends before
  // the next pipeline of the camera starts.
  bool needKeyframe = true;
  std::vector<uint8_t> block;
  int64_t ptsOffsetNs = 0;  // the stream's time minus the posted time
  int64_t lastPtsNs = -1;   // the last posted time
  int64_t lastMonoNs = 0;   // and when it was posted

  // Streaming thread, supervising thread and Close.
  std::atomic<int64_t> lastFrameMonoNs{0};
  std::atomic<bool> sawFrame{false};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> refusedGate{0};
  std::atomic<uint64_t> refusedThrottling{0};
  std::atomic<uint64_t> refusedBound{0};
  std::atomic<uint64_t> refusedStopping{0};
  std::atomic<uint64_t> refusedOther{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> reconnects{0};
  RateLimitedCount refusalLog{std::chrono::seconds(10)};
  RateLimitedCount lossLog{std::chrono::seconds(10)};
  RateLimitedCount backLog{std::chrono::seconds(10)};
};

class CameraPlugin {
 public:
  void Open() VZ_EXCLUDES(mutex_) {
    std::string error;
    auto cameras = LoadCameras(kCamerasFile, error);
    if (!cameras) {
      plugin.Log(VZ_LEVEL_WARNING, "%s; no cameras", error.c_str());
      return;
    }
    if (cameras->empty()) {
      plugin.Log(VZ_LEVEL_WARNING, "%s lists no cameras", kCamerasFile);
      return;
    }
    for (std::size_t i = 0; i < cameras->size(); ++i) {
      auto camera = std::make_unique<Camera>();
      camera->config = (*cameras)[i];
      camera->number = static_cast<uint32_t>(i);
      camera->label =
          "camera '" + camera->config.name + "' (" + std::to_string(i) + ")";
      cameras_.push_back(std::move(camera));
    }
    {
      vuzozor::MutexLock lock(mutex_);
      stopping_ = false;
    }
    thread_ = std::thread([this] { Supervise(); });
  }

  void Close() VZ_EXCLUDES(mutex_) {
    {
      vuzozor::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& camera : cameras_) {
      Stop(*camera);
      plugin.Log(VZ_LEVEL_INFO,
                 "%s: %llu frames posted; refused: %llu by the gate, %llu by "
                 "throttling, %llu by the queue's bound, %llu otherwise; %llu "
                 "after the stop request; %llu skipped to the next keyframe; "
                 "%llu reconnects",
                 camera->label.c_str(), Count(camera->frames),
                 Count(camera->refusedGate), Count(camera->refusedThrottling),
                 Count(camera->refusedBound), Count(camera->refusedOther),
                 Count(camera->refusedStopping), Count(camera->skipped),
                 Count(camera->reconnects));
    }
    cameras_.clear();
  }

  // The memory-status document says whether the core throttles memory: a
  // refusal with VZ_RESULT_THROTTLED is then counted as throttling, otherwise
  // as the event queue's bound.
  void Document(const std::string& text) {
    if (text.find("<Memory") == std::string::npos) return;
    if (text.find("Throttling=\"1\"") != std::string::npos) {
      throttling_.store(true);
    } else if (text.find("Throttling=\"0\"") != std::string::npos) {
      throttling_.store(false);
    }
  }

 private:
  static unsigned long long Count(const std::atomic<uint64_t>& n) {
    return static_cast<unsigned long long>(n.load());
  }

  void Supervise() VZ_EXCLUDES(mutex_) {
    // GStreamer's first start scans its plugins, which may take seconds:
    // here, not on the core's main thread in Open.
    std::string error;
    if (!StartGstreamer(error)) {
      plugin.Log(VZ_LEVEL_CRITICAL, "%s; no cameras", error.c_str());
      return;
    }
    for (;;) {
      {
        vuzozor::MutexLock lock(mutex_);
        if (stopping_) return;
        lock.WaitUntil(wake_, Clock::now() + kSupervisePeriod);
        if (stopping_) return;
      }
      const auto now = Clock::now();
      for (auto& camera : cameras_) Look(*camera, now);
    }
  }

  void Look(Camera& camera, Clock::time_point now) {
    if (!camera.pipeline) {
      if (now >= camera.retryAt) Start(camera, now);
      return;
    }
    std::string error;
    const int end = PopEnd(camera.bus.get(), 0, error);
    if (end == 1 && !camera.config.file.empty()) {
      // A file plays again from its start.
      Stop(camera);
      Start(camera, now);
      return;
    }
    if (end == 1) error = "the stream ended";
    if (end == 0) {
      const int64_t last = camera.lastFrameMonoNs.load();
      const int64_t since =
          last != 0 ? MonotonicNs() - last
                    : std::chrono::duration_cast<std::chrono::nanoseconds>(
                          now - camera.startedAt)
                          .count();
      if (since < std::chrono::nanoseconds(kSilenceLimit).count()) return;
      error =
          "no video for " + std::to_string(kSilenceLimit.count()) + " seconds";
    }
    Stop(camera);
    Retry(camera, now, error);
  }

  void Retry(Camera& camera, Clock::time_point now, const std::string& why) {
    if (camera.sawFrame.exchange(false)) camera.backoff = kFirstRetry;
    camera.retryAt = now + camera.backoff;
    uint64_t count = 0;
    if (camera.lossLog.Tick(count)) {
      plugin.Log(VZ_LEVEL_WARNING,
                 "%s lost: %s; reconnecting in %lld s (%llu losses since the "
                 "last line)",
                 camera.label.c_str(), why.c_str(),
                 static_cast<long long>(camera.backoff.count()),
                 static_cast<unsigned long long>(count));
    }
    camera.backoff = std::min(camera.backoff * 2, kLastRetry);
  }

  std::string Description(const CameraConfig& c) const {
    const std::string tail =
        "h264parse config-interval=-1 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink "
        "name=sink max-buffers=" +
        std::to_string(kSinkBuffers) +
        " drop=true sync=" + (c.file.empty() ? "false" : "true");
    if (!c.url.empty()) {
      return "rtspsrc name=src latency=200 protocols=tcp ! rtph264depay ! " +
             tail;
    }
    if (!c.file.empty()) {
      const bool matroska =
          c.file.size() > 4 &&
          (c.file.compare(c.file.size() - 4, 4, ".mkv") == 0 ||
           c.file.compare(c.file.size() - 5, 5, ".webm") == 0);
      return std::string("filesrc name=src ! ") +
             (matroska ? "matroskademux" : "qtdemux") + " ! " + tail;
    }
    return "videotestsrc is-live=true pattern=" + c.pattern +
           " ! video/x-raw,width=" + std::to_string(c.width) +
           ",height=" + std::to_string(c.height) +
           ",framerate=" + std::to_string(c.fps) +
           "/1 ! x264enc tune=zerolatency speed-preset=ultrafast bitrate=" +
           std::to_string(c.bitrateKbps) +
           " key-int-max=" + std::to_string(2 * c.fps) + " ! " + tail;
  }

  void Start(Camera& camera, Clock::time_point now) {
    if (camera.startedAt != Clock::time_point{}) ++camera.reconnects;
    camera.startedAt = now;
    camera.lastFrameMonoNs.store(0);
    std::string error;
    ElementPtr pipeline = ParsePipeline(Description(camera.config), error);
    if (!pipeline) {
      Retry(camera, now, error);
      return;
    }
    if (GstElement* source =
            gst_bin_get_by_name(GST_BIN(pipeline.get()), "src")) {
      const std::string& location =
          camera.config.url.empty() ? camera.config.file : camera.config.url;
      g_object_set(source, "location", location.c_str(), nullptr);
      gst_object_unref(source);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &CameraPlugin::Sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &camera,
                               nullptr);
    gst_object_unref(sink);
    camera.needKeyframe = true;
    camera.bus.reset(gst_element_get_bus(pipeline.get()));
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
      if (PopEnd(camera.bus.get(), 0, error) != -1) {
        error = "the pipeline did not start";
      }
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
      camera.bus.reset();
      Retry(camera, now, error);
      return;
    }
    camera.pipeline = std::move(pipeline);
  }

  static void Stop(Camera& camera) {
    if (camera.pipeline) {
      gst_element_set_state(camera.pipeline.get(), GST_STATE_NULL);
    }
    camera.pipeline.reset();
    camera.bus.reset();
  }

  // On the appsink's streaming thread.
  static GstFlowReturn Sample(GstAppSink* sink, gpointer data) {
    auto& camera = *static_cast<Camera*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const bool keyframe =
          !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
      const int64_t pts = GST_BUFFER_PTS_IS_VALID(buffer)
                              ? static_cast<int64_t>(GST_BUFFER_PTS(buffer))
                              : MonotonicNs();
      Instance().Post(camera, map.data, map.size, keyframe, pts);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  // The stream's time, made to grow: a stream that steps back or jumps (an
  // RTSP source's first buffers, a reconnect, a file played again) goes on
  // from its last time by the time that passed meanwhile.
  static int64_t Presentation(Camera& camera, int64_t pts, int64_t now) {
    int64_t out = pts - camera.ptsOffsetNs;
    if (camera.lastPtsNs >= 0 && (out - camera.lastPtsNs < kMinPtsStepNs ||
                                  out - camera.lastPtsNs > kMaxPtsStepNs)) {
      const int64_t step = std::clamp<int64_t>(now - camera.lastMonoNs,
                                               kMinPtsStepNs, kMaxPtsStepNs);
      out = camera.lastPtsNs + step;
      camera.ptsOffsetNs = pts - out;
    }
    camera.lastPtsNs = out;
    camera.lastMonoNs = now;
    return out;
  }

  void Post(Camera& camera, const uint8_t* unit, std::size_t size,
            bool keyframe, int64_t pts) {
    const int64_t now = MonotonicNs();
    camera.lastFrameMonoNs.store(now);
    if (!camera.sawFrame.exchange(true)) {
      uint64_t count = 0;
      if (camera.backLog.Tick(count)) {
        plugin.Log(VZ_LEVEL_INFO, "%s: receiving video from %s",
                   camera.label.c_str(),
                   camera.config.url.empty()
                       ? (camera.config.file.empty()
                              ? ("pattern " + camera.config.pattern).c_str()
                              : camera.config.file.c_str())
                       : WithoutPassword(camera.config.url).c_str());
      }
    }
    if (!keyframe && camera.needKeyframe) {
      ++camera.skipped;
      return;
    }
    if (size > UINT32_MAX - sizeof(FrameHeader)) return;
    FrameHeader header{};
    header.magic = kFrameMagic;
    header.version = kFrameVersion;
    header.headerSize = sizeof(FrameHeader);
    header.camera = camera.number;
    header.flags = keyframe ? kFlagKeyframe : 0;
    header.ptsNs = Presentation(camera, pts, now);
    header.postMonoNs = now;
    header.wallNs = WallNs();
    camera.block.resize(sizeof header + size);
    std::memcpy(camera.block.data(), &header, sizeof header);
    std::memcpy(camera.block.data() + sizeof header, unit, size);
    _EventParmsIn event = plugin.Event(
        VZ_KIND_GATE, VZ_CLASS_GATED | kFrameClass | camera.number,
        camera.block.data(), static_cast<uint32_t>(camera.block.size()));
    // A frame past the bound admits the plugin too: the camera's stream has
    // no gap (it posts nothing but keyframes after a refusal).
    bool admit = keyframe;
    if (!admit && sinceAdmit_.fetch_add(1, std::memory_order_relaxed) + 1 >=
                      kAdmitEvery) {
      admit = true;
    }
    if (admit) sinceAdmit_.store(0, std::memory_order_relaxed);
    event.admit = admit ? 1 : 0;
    const int32_t result = plugin.Call(event);
    if (result == VZ_RESULT_DONE) {
      ++camera.frames;
      camera.needKeyframe = false;
      return;
    }
    // Whatever refused this frame, the next one the recorder gets must be a
    // keyframe: a decoder cannot bridge the gap.
    camera.needKeyframe = true;
    if (result == VZ_RESULT_REFUSED) {
      // The core refuses every event posted after its stop request (and
      // before it is up): no frame is lost to the recording, which ends.
      ++camera.refusedStopping;
      return;
    }
    const char* why = "otherwise";
    if (result == VZ_RESULT_NOT_ADMITTED ||
        result == VZ_RESULT_ADMISSION_EXPIRED) {
      ++camera.refusedGate;
      why = "by the gate";
    } else if (result == VZ_RESULT_THROTTLED && throttling_.load()) {
      ++camera.refusedThrottling;
      why = "by memory throttling";
    } else if (result == VZ_RESULT_THROTTLED) {
      ++camera.refusedBound;
      why = "by the event queue's bound";
    } else {
      ++camera.refusedOther;
    }
    uint64_t count = 0;
    if (camera.refusalLog.Tick(count)) {
      plugin.Log(VZ_LEVEL_WARNING,
                 "%s: frame refused %s (result %d); %llu refused since the "
                 "last line, waiting for the next keyframe",
                 camera.label.c_str(), why, static_cast<int>(result),
                 static_cast<unsigned long long>(count));
    }
  }

 public:
  static CameraPlugin& Instance() {
    static CameraPlugin instance;
    return instance;
  }

 private:
  // Open and Close (main thread) and the supervising thread, which runs
  // between them; the list does not change while it runs.
  std::vector<std::unique_ptr<Camera>> cameras_;
  std::thread thread_;  // main thread
  std::atomic<bool> throttling_{false};
  // Gated posts of all cameras since the last admitting one.
  std::atomic<uint32_t> sinceAdmit_{0};
  vuzozor::Mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ VZ_GUARDED_BY(mutex_) = false;
};

}  // namespace
}  // namespace vzmedia

using vzmedia::CameraPlugin;

VZ_PLUGIN_DESCRIPTION("camera", "1.0",
                      "Posts the H.264 frames of the cameras in cameras.xml",
                      VZ_POSTS(VZ_EVENT(VZ_KIND_GATE,
                                        VZ_CLASS_GATED | vzmedia::kFrameClass)),
                      VZ_TAKES(VZ_EVENT(VZ_KIND_STATUS, VZ_CLASS_DOCUMENT)));

VZ_ENTRY(Load)(void* in, void* out) {
  const int32_t result = vzmedia::plugin.Load(in, out, vzmedia::kCameraId);
  if (result != 0) return result;
  auto* info = static_cast<_LoadParmsOut*>(out);
  vz_subscribe(info, VZ_KIND_STATUS, VZ_DELIVERY_MATCH(VZ_CLASS_DOCUMENT));
  vz_set_close_key(info, vzmedia::kCloseKey);
  info->wantsEvents = 1;
  return 0;
}

VZ_ENTRY(Open)(void*, void*) {
  return vzmedia::plugin.Guard("Open", [] {
    CameraPlugin::Instance().Open();
    return 0;
  });
}

VZ_ENTRY(Close)(void*, void*) {
  return vzmedia::plugin.Guard("Close", [] {
    CameraPlugin::Instance().Close();
    return 0;
  });
}

VZ_ENTRY(Unload)(void*, void*) { return 0; }

VZ_ENTRY(Write)(void* in, void*) {
  const auto& block = *static_cast<const _WriteParmsIn*>(in);
  if (block.data == nullptr || (block.kinds & VZ_KIND_STATUS) == 0) return 0;
  return vzmedia::plugin.Guard("Write", [&block] {
    CameraPlugin::Instance().Document(
        std::string(static_cast<const char*>(block.data), block.length));
    return 0;
  });
}

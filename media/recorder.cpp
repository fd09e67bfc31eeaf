// The recorder plugin: writes each camera's frames (frame.h) into Matroska
// segments of recorder.xml's length, each starting at a keyframe, through a
// bounded queue per camera to a writer thread of its own, so that Write
// never waits on the disk; deletes old segments by age and total size; and
// plays recordings back on the stream of a direct request.
//
// A segment is written as <start>.mkv.part and renamed <start>.mkv once its
// end (sizes, cues) is written: a core killed mid-segment leaves every
// closed segment whole, and the open one as a .part file that holds every
// frame the muxer had written before the kill (the file is written
// unbuffered), without its index and duration.
#include <gst/app/gstappsink.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>
#include <vuzozor/locking.h>
#include <vuzozor/plugin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "frame.h"
#include "gst_support.h"
#include "rate_log.h"
#include "segments.h"

namespace vzmedia {
namespace {

using Clock = std::chrono::steady_clock;

vuzozor::Plugin plugin;

// Closes after the cameras (0x300), before the playback sink (0x100).
constexpr uint32_t kCloseKey = 0x200u;
// A played-back recording that jumps (a gap in the recording) is not waited
// for in real time: at most this long between two frames.
constexpr int64_t kMaxPlaybackGapNs = 1000000000;
// Frames of one group of pictures held back while seeking to the time asked
// for: ten seconds of 60 frames a second.
constexpr std::size_t kMaxSeekFrames = 600;
// How long a playback waits for the next frame of a file being read.
constexpr GstClockTime kPullWait = 5 * GST_SECOND;
// A test hook: each frame is written this many ms late, a disk that cannot
// keep up with the cameras.
constexpr const char* kWriteDelayVariable = "VZ_MEDIA_TEST_WRITE_DELAY_MS";
// A writer thread takes its queue every kWriteBatch, or once kWakeFrames
// frames wait, rather than at each frame: a file needs no frame within a
// frame's time, and each wakeup of the writer (and of its appsrc's thread)
// costs more than the frame's copy. 100 ms: 2 or 3 frames of a camera at
// 25 frames/s.
constexpr auto kWriteBatch = std::chrono::milliseconds(100);
constexpr std::size_t kWakeFrames = 8;

std::string Attribute(const std::string& name, int64_t value) {
  return " " + name + "=\"" + std::to_string(value) + "\"";
}

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Queued {
  std::vector<uint8_t> block;  // the event's data: header and access unit
  uint64_t lostBefore = 0;     // frames lost just before this one
  bool stop = false;           // a stop command: close the segment
};

class Recorder;

class CameraRecorder {
 public:
  CameraRecorder(Recorder& owner, uint32_t number, std::string folder,
                 bool record)
      : owner_(owner),
        number_(number),
        folder_(std::move(folder)),
        recording_(record) {}

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // Write, on the main thread: never waits but for the queue's lock.
  void Offer(const FrameView& frame, const void* data, std::size_t length,
             uint64_t queueBytes, uint64_t queueFrames) VZ_EXCLUDES(mutex_);

  // A start or stop command, on the main thread.
  void Command(bool start) VZ_EXCLUDES(mutex_) {
    {
      vuzozor::MutexLock lock(mutex_);
      if (recording_ == start) return;
      recording_ = start;
      needKeyframe_ = true;
      afterLoss_ = false;
      lost_ = 0;
      if (!start) {
        Queued item;
        item.stop = true;
        queue_.push_back(std::move(item));  // no frame: outside the bound
      }
    }
    wake_.notify_one();
    plugin.Log(VZ_LEVEL_INFO, "recording of camera %u %s", number_,
               start ? "started" : "stopped");
  }

  // Close: the writer thread writes what is queued, closes the segment and
  // ends.
  void Stop() VZ_EXCLUDES(mutex_) {
    {
      vuzozor::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  uint64_t LostTotal() VZ_EXCLUDES(mutex_) {
    vuzozor::MutexLock lock(mutex_);
    return lostTotal_;
  }
  uint64_t LostAtTotal() VZ_EXCLUDES(mutex_) {
    vuzozor::MutexLock lock(mutex_);
    return lostAtTotal_;
  }
  uint64_t SegmentsClosed() const { return segmentsClosed_.load(); }
  uint64_t Written() const { return written_; }
  std::pair<int64_t, int64_t> Latency() const;

 private:
  void Run() VZ_EXCLUDES(mutex_);
  void Handle(Queued& item);
  void OpenSegment(const FrameHeader& header);
  void CloseSegment(uint64_t lostAfter);
  void DiskFailure(const std::string& what);
  void CountPipelineBytes();

  Recorder& owner_;
  const uint32_t number_;
  const std::string folder_;  // <Folder>/<camera>

  vuzozor::Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_ VZ_GUARDED_BY(mutex_);
  uint64_t queuedBytes_ VZ_GUARDED_BY(mutex_) = 0;
  bool recording_ VZ_GUARDED_BY(mutex_);
  bool stopping_ VZ_GUARDED_BY(mutex_) = false;
  bool needKeyframe_ VZ_GUARDED_BY(mutex_) = true;
  bool afterLoss_ VZ_GUARDED_BY(mutex_) = false;
  uint64_t lost_ VZ_GUARDED_BY(mutex_) = 0;
  uint64_t lostTotal_ VZ_GUARDED_BY(mutex_) = 0;
  uint64_t lostAtTotal_ VZ_GUARDED_BY(mutex_) = 0;  // of lostTotal_
  RateLimitedCount lossLog_{std::chrono::seconds(10)};
  std::thread thread_;  // main thread

  // The writer thread's alone.
  StreamWriter writer_;
  std::string partPath_;
  std::string finalPath_;
  int64_t startMs_ = 0;
  int64_t firstPtsNs_ = 0;
  int64_t lastPtsNs_ = 0;
  uint64_t frames_ = 0;
  uint64_t lostInSegment_ = 0;
  uint64_t lostPending_ = 0;    // lost before the next segment opens
  uint64_t pipelineBytes_ = 0;  // in the writer's appsrc, counted in held
  bool skipToKeyframe_ = false;
  bool diskEpisode_ = false;  // a disk failure logged, no segment closed since
  std::atomic<uint64_t> segmentsClosed_{0};
  // The writer thread's; read by Close once the thread has ended.
  static constexpr std::size_t kLatencySamples = 8192;  // minutes of video
  std::array<int64_t, kLatencySamples> latencyUs_{};
  std::size_t latencyNext_ = 0;
  uint64_t written_ = 0;
};

class Recorder {
 public:
  void Open() {
    std::string error;
    auto config = LoadRecorder(kRecorderFile, error);
    if (!config) {
      if (access(kRecorderFile, F_OK) == 0) {
        plugin.Log(VZ_LEVEL_WARNING, "%s; recording with the defaults",
                   error.c_str());
      }
      config = RecorderConfig{};
    }
    config_ = *config;
    if (const char* delay = std::getenv(kWriteDelayVariable)) {
      writeDelayMs_ = std::atoi(delay);
      plugin.Log(VZ_LEVEL_WARNING, "%s=%d: each frame is written %d ms late",
                 kWriteDelayVariable, writeDelayMs_, writeDelayMs_);
    }
    started_ = true;
    for (uint32_t n = 0; n < kMaxCameras; ++n) {
      for (const auto& name : AdoptLeftovers(CameraFolder(n))) {
        plugin.Log(VZ_LEVEL_WARNING,
                   "%s/%s: left open by an earlier run; kept as it is, "
                   "without its index",
                   CameraFolder(n).c_str(), name.c_str());
      }
    }
    Retain(false);
  }

  void Close() {
    for (auto& [number, camera] : cameras_) camera->Stop();
    for (auto& [number, camera] : cameras_) {
      const auto [p50, p99] = camera->Latency();
      plugin.Log(
          VZ_LEVEL_INFO,
          "recording of camera %u: %llu segments closed, %llu frames "
          "written, %llu lost at the queue (%llu at the bound of all "
          "cameras); post to write p50 %.2f ms, p99 %.2f ms",
          number, static_cast<unsigned long long>(camera->SegmentsClosed()),
          static_cast<unsigned long long>(camera->Written()),
          static_cast<unsigned long long>(camera->LostTotal()),
          static_cast<unsigned long long>(camera->LostAtTotal()),
          static_cast<double>(p50) / 1000, static_cast<double>(p99) / 1000);
    }
    cameras_.clear();
    started_ = false;
  }

  // Main thread.
  void Write(const _WriteParmsIn& event) {
    if (!started_ || event.data == nullptr) return;
    const uint32_t number = event.class_ & kCameraBits;
    if (number >= kMaxCameras) return;
    if ((event.kinds & VZ_KIND_GATE) != 0 &&
        (event.class_ & (VZ_CLASS_GATED | kFrameClass)) ==
            (VZ_CLASS_GATED | kFrameClass)) {
      auto frame = ParseFrame(event.data, event.length);
      if (!frame || frame->header.camera != number) return;
      Camera(number).Offer(*frame, event.data, event.length,
                           static_cast<uint64_t>(config_.queueBytes),
                           static_cast<uint64_t>(config_.queueFrames));
    } else if ((event.kinds & kMediaKind) != 0 &&
               (event.class_ & ~kCameraBits) == kCommandClass) {
      const std::string text(static_cast<const char*>(event.data),
                             event.length);
      if (text.rfind("start", 0) == 0) {
        Camera(number).Command(true);
      } else if (text.rfind("stop", 0) == 0) {
        Camera(number).Command(false);
      } else {
        plugin.Log(VZ_LEVEL_WARNING,
                   "recording command for camera %u ignored: not \"start\" or "
                   "\"stop\"",
                   number);
      }
    }
  }

  // A carrier thread: plays a recording back on `stream`.
  void Play(const void* data, uint32_t length, uint32_t stream);

  std::string CameraFolder(uint32_t number) const {
    return config_.folder + "/" + config_.CameraFolder(number);
  }
  const RecorderConfig& config() const { return config_; }

  // Deletes segments past the age and size limits, oldest first; with
  // `diskFull` at least the oldest one. Any writer thread.
  void Retain(bool diskFull) VZ_EXCLUDES(retainMutex_);

  // The bound over all cameras: takes `bytes` into the total held in the
  // queues and the writers' pipelines, or refuses them. Any thread.
  bool Reserve(uint64_t bytes) {
    const uint64_t bound = static_cast<uint64_t>(config_.totalQueueBytes);
    uint64_t held = heldBytes_.load(std::memory_order_relaxed);
    do {
      if (held + bytes > bound) return false;
    } while (!heldBytes_.compare_exchange_weak(held, held + bytes,
                                               std::memory_order_relaxed));
    return true;
  }
  void Unreserve(uint64_t bytes) {
    heldBytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  // Frames already taken moving into a writer's pipeline, or out of it.
  void Adjust(uint64_t delta) {
    heldBytes_.fetch_add(delta, std::memory_order_relaxed);
  }
  // Logs a refusal at the bound over all cameras, at most once in 10
  // seconds for all of them.
  void TotalRefused(uint32_t number) {
    uint64_t count = 0;
    if (totalLossLog_.Tick(count)) {
      plugin.Log(VZ_LEVEL_WARNING,
                 "recording of camera %u: the queues of all cameras hold "
                 "TotalQueueBytes (%lld bytes); %llu frames lost since the "
                 "last line, the next segment starts at a keyframe",
                 number, static_cast<long long>(config_.totalQueueBytes),
                 static_cast<unsigned long long>(count));
    }
  }
  int writeDelayMs() const { return writeDelayMs_; }

  void PostSegment(uint32_t number, const std::string& text) {
    plugin.Post(kMediaKind, kSegmentClass | number, text.data(),
                static_cast<uint32_t>(text.size()));
  }

 private:
  CameraRecorder& Camera(uint32_t number) {
    auto& camera = cameras_[number];
    if (!camera) {
      camera = std::make_unique<CameraRecorder>(
          *this, number, CameraFolder(number), config_.Records(number));
      camera->Start();
    }
    return *camera;
  }

  // Written in Open, read afterwards (main, writer and carrier threads).
  RecorderConfig config_;
  bool started_ = false;
  int writeDelayMs_ = 0;  // the test hook kWriteDelayVariable, 0: none
  // Every camera's main and writer threads.
  std::atomic<uint64_t> heldBytes_{0};
  RateLimitedCount totalLossLog_{std::chrono::seconds(10)};
  // Main thread only (Write, Close).
  std::map<uint32_t, std::unique_ptr<CameraRecorder>> cameras_;
  vuzozor::Mutex retainMutex_;  // one retention pass at a time
};

Recorder& TheRecorder() {
  static Recorder recorder;
  return recorder;
}

void CameraRecorder::Offer(const FrameView& frame, const void* data,
                           std::size_t length, uint64_t queueBytes,
                           uint64_t queueFrames) {
  const bool keyframe = (frame.header.flags & kFlagKeyframe) != 0;
  enum { kQueued, kCameraBound, kTotalBound } outcome = kQueued;
  bool wake = false;
  {
    vuzozor::MutexLock lock(mutex_);
    if (!recording_ || stopping_) return;
    if (needKeyframe_ && !keyframe) {
      // After a loss the frames up to the next keyframe are lost too; at
      // a start they were never to be recorded.
      if (afterLoss_) {
        ++lost_;
        ++lostTotal_;
      }
      return;
    }
    if (queue_.size() >= queueFrames || queuedBytes_ + length > queueBytes) {
      outcome = kCameraBound;
    } else if (!owner_.Reserve(length)) {
      outcome = kTotalBound;
      ++lostAtTotal_;
    }
    if (outcome != kQueued) {
      ++lost_;
      ++lostTotal_;
      needKeyframe_ = true;
      afterLoss_ = true;
    } else {
      Queued item;
      item.block.assign(static_cast<const uint8_t*>(data),
                        static_cast<const uint8_t*>(data) + length);
      item.lostBefore = lost_;
      lost_ = 0;
      needKeyframe_ = false;
      afterLoss_ = false;
      queuedBytes_ += length;
      queue_.push_back(std::move(item));
      wake = queue_.size() == kWakeFrames;
    }
  }
  if (outcome == kTotalBound) {
    owner_.TotalRefused(number_);
    return;
  }
  if (outcome == kCameraBound) {
    uint64_t count = 0;
    if (lossLog_.Tick(count)) {
      plugin.Log(VZ_LEVEL_WARNING,
                 "recording of camera %u: the queue to the disk is full; "
                 "%llu frames lost since the last line, the next segment "
                 "starts at a keyframe",
                 number_, static_cast<unsigned long long>(count));
    }
    return;
  }
  if (wake) wake_.notify_one();
}

// The bytes the writer's pipeline holds, as the bound over all cameras
// counts them: taken at each frame written and when the segment closes.
void CameraRecorder::CountPipelineBytes() {
  const uint64_t now = writer_.QueuedBytes();
  owner_.Adjust(now - pipelineBytes_);  // modulo 2^64: a fall subtracts
  pipelineBytes_ = now;
}

void CameraRecorder::Run() {
  // GStreamer starts on the first writer thread (its first start scans its
  // plugins, which may take seconds), not on the core's main thread.
  std::string error;
  const bool started = StartGstreamer(error);
  if (!started) {
    plugin.Log(VZ_LEVEL_CRITICAL, "recording of camera %u: %s; not recording",
               number_, error.c_str());
  }
  const int delayMs = owner_.writeDelayMs();
  for (bool more = true; more;) {
    {
      // A command, the stop and kWakeFrames frames wake it early.
      vuzozor::MutexLock lock(mutex_);
      if (queue_.size() < kWakeFrames && !stopping_) {
        lock.WaitUntil(wake_, Clock::now() + kWriteBatch);
      }
      more = !stopping_;
    }
    for (;;) {
      Queued item;
      {
        vuzozor::MutexLock lock(mutex_);
        if (queue_.empty()) break;
        item = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= item.block.size();
      }
      if (delayMs > 0 && !item.stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      }
      if (started) Handle(item);
      CountPipelineBytes();
      owner_.Unreserve(item.block.size());
    }
  }
  CloseSegment(0);
  CountPipelineBytes();
}

void CameraRecorder::Handle(Queued& item) {
  if (item.stop) {
    CloseSegment(0);
    return;
  }
  auto frame = ParseFrame(item.block.data(), item.block.size());
  if (!frame) return;
  const bool keyframe = (frame->header.flags & kFlagKeyframe) != 0;
  if (item.lostBefore > 0) {
    if (writer_.open()) {
      CloseSegment(item.lostBefore);
    } else {
      lostPending_ += item.lostBefore;
    }
  }
  if (writer_.open() && keyframe) {
    const int64_t length = int64_t{owner_.config().segmentSeconds} * 1000000000;
    // A stream whose clock steps back (a camera that reconnected) starts a
    // new segment as well.
    if (frame->header.ptsNs - firstPtsNs_ >= length ||
        frame->header.ptsNs < lastPtsNs_) {
      CloseSegment(0);
    }
  }
  if (!writer_.open()) {
    if (!keyframe) {
      ++lostPending_;
      return;
    }
    skipToKeyframe_ = false;
    OpenSegment(frame->header);
    if (!writer_.open()) {
      ++lostPending_;
      return;
    }
  }
  if (skipToKeyframe_ && !keyframe) {
    ++lostInSegment_;
    return;
  }
  skipToKeyframe_ = false;
  std::string error;
  if (!writer_.Push(frame->unit, frame->unitSize,
                    frame->header.ptsNs - firstPtsNs_, keyframe, error)) {
    if (!error.empty()) {
      DiskFailure(error);
      ++lostPending_;
      return;
    }
    // The writer's own queue is full: the disk is slower than the camera.
    ++lostInSegment_;
    CloseSegment(0);
    skipToKeyframe_ = true;
    return;
  }
  lastPtsNs_ = frame->header.ptsNs;
  ++frames_;
  ++written_;
  latencyUs_[latencyNext_++ % kLatencySamples] =
      (MonotonicNs() - frame->header.postMonoNs) / 1000;
}

// The post-to-write latencies of the last kLatencySamples frames, at the
// 50th and 99th percentile, in microseconds. After the writer thread ended.
std::pair<int64_t, int64_t> CameraRecorder::Latency() const {
  const std::size_t n = std::min<std::size_t>(latencyNext_, kLatencySamples);
  if (n == 0) return {0, 0};
  std::vector<int64_t> samples(latencyUs_.begin(), latencyUs_.begin() + n);
  std::sort(samples.begin(), samples.end());
  return {samples[n / 2], samples[std::min(n - 1, n * 99 / 100)]};
}

void CameraRecorder::OpenSegment(const FrameHeader& header) {
  std::string error;
  if (!MakeFolders(folder_, error)) {
    DiskFailure(error);
    return;
  }
  startMs_ = header.wallNs / 1000000;
  finalPath_ = folder_ + "/" + SegmentName(startMs_);
  partPath_ = finalPath_ + ".part";
  firstPtsNs_ = header.ptsNs;
  lastPtsNs_ = header.ptsNs;
  frames_ = 0;
  lostInSegment_ = lostPending_;
  lostPending_ = 0;
  if (!writer_.Open(partPath_, true, error)) DiskFailure(error);
}

void CameraRecorder::CloseSegment(uint64_t lostAfter) {
  if (!writer_.open()) return;
  const int64_t endMs = startMs_ + (lastPtsNs_ - firstPtsNs_) / 1000000;
  std::string error;
  if (!writer_.Finish(error)) {
    DiskFailure(error);
    return;
  }
  if (std::rename(partPath_.c_str(), finalPath_.c_str()) != 0) {
    DiskFailure(partPath_ + ": not renamed: " + std::strerror(errno));
    return;
  }
  struct stat info {};
  const int64_t bytes = stat(finalPath_.c_str(), &info) == 0 ? info.st_size : 0;
  diskEpisode_ = false;
  ++segmentsClosed_;
  const uint64_t lost = lostInSegment_ + lostAfter;
  const std::string text =
      "<Segment Camera=\"" + std::to_string(number_) + "\" File=\"" +
      XmlEscaped(finalPath_) + "\"" + Attribute("StartMs", startMs_) +
      Attribute("EndMs", endMs) + Attribute("Bytes", bytes) +
      Attribute("Frames", static_cast<int64_t>(frames_)) +
      Attribute("FramesLost", static_cast<int64_t>(lost)) + "/>";
  owner_.PostSegment(number_, text);
  plugin.Log(VZ_LEVEL_INFO,
             "segment closed: %s, %.1f s, %llu frames, %llu lost, %lld bytes",
             finalPath_.c_str(), static_cast<double>(endMs - startMs_) / 1000,
             static_cast<unsigned long long>(frames_),
             static_cast<unsigned long long>(lost),
             static_cast<long long>(bytes));
  owner_.Retain(false);
}

// The segment is lost (a full disk, a folder that cannot be written): logged
// once until a segment closes again; retention frees the oldest segments.
void CameraRecorder::DiskFailure(const std::string& what) {
  lostPending_ += frames_ + lostInSegment_;
  frames_ = 0;
  lostInSegment_ = 0;
  writer_.Abort();
  if (!partPath_.empty()) unlink(partPath_.c_str());
  if (!diskEpisode_) {
    diskEpisode_ = true;
    plugin.Log(VZ_LEVEL_CRITICAL,
               "recording of camera %u failed: %s; the segment is dropped, "
               "the oldest segments are deleted and recording goes on at the "
               "next keyframe",
               number_, what.c_str());
  }
  owner_.Retain(true);
}

void Recorder::Retain(bool diskFull) {
  std::size_t deleted = 0;
  int64_t freed = 0;
  {
    vuzozor::MutexLock lock(retainMutex_);
    std::vector<SegmentFile> all;
    for (uint32_t n = 0; n < kMaxCameras; ++n) {
      auto segments = ListSegments(CameraFolder(n));
      all.insert(all.end(), segments.begin(), segments.end());
    }
    std::sort(all.begin(), all.end(),
              [](const SegmentFile& a, const SegmentFile& b) {
                return a.startMs < b.startMs;
              });
    int64_t total = 0;
    for (const auto& segment : all) total += segment.bytes;
    const int64_t nowMs = WallNs() / 1000000;
    for (const auto& segment : all) {
      const bool old = config_.maxAgeSeconds > 0 &&
                       nowMs - segment.startMs > config_.maxAgeSeconds * 1000;
      const bool over = config_.maxBytes > 0 && total > config_.maxBytes;
      if (!old && !over && !(diskFull && deleted == 0)) break;
      if (unlink(segment.path.c_str()) == 0) {
        total -= segment.bytes;
        freed += segment.bytes;
        ++deleted;
      }
    }
  }
  if (deleted > 0) {
    plugin.Log(VZ_LEVEL_INFO, "retention deleted %zu segments (%lld bytes)%s",
               deleted, static_cast<long long>(freed),
               diskFull ? " to make room" : "");
  }
}

void Recorder::Play(const void* data, uint32_t length, uint32_t stream) {
  std::string failure;
  if (!StartGstreamer(failure)) {
    plugin.Log(VZ_LEVEL_CRITICAL, "playback on stream %u: %s", stream,
               failure.c_str());
    return;
  }
  TiXmlDocument document;
  const std::string text(static_cast<const char*>(data), length);
  document.Parse(text.c_str());
  const TiXmlElement* request = document.RootElement();
  int camera = -1;
  double fromMs = 0;
  int speed = 1;
  if (stream == 0 || request == nullptr ||
      std::string(request->Value()) != "Playback" ||
      request->QueryIntAttribute("Camera", &camera) != TIXML_SUCCESS ||
      camera < 0 || camera >= static_cast<int>(kMaxCameras) ||
      request->QueryDoubleAttribute("FromMs", &fromMs) != TIXML_SUCCESS) {
    plugin.Log(VZ_LEVEL_WARNING,
               "playback request on stream %u refused: not <Playback "
               "Camera=\"0..%zu\" FromMs=\"<unix ms>\"/> on a non-zero stream",
               stream, kMaxCameras - 1);
    return;
  }
  request->QueryIntAttribute("Speed", &speed);
  const uint32_t number = static_cast<uint32_t>(camera);
  const int64_t fromNs = static_cast<int64_t>(fromMs) * 1000000;
  auto segments = ListSegments(CameraFolder(number));
  std::size_t first = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].startMs * 1000000 <= fromNs) first = i;
  }
  uint64_t posted = 0;
  bool cancelled = false;
  int64_t baseFrameNs = -1;
  int64_t baseMonoNs = 0;
  std::vector<std::vector<uint8_t>> seek;  // from the last keyframe before
  std::vector<uint8_t> block;
  auto post = [&](std::vector<uint8_t>& frame) {
    FrameHeader header;
    std::memcpy(&header, frame.data(), sizeof header);
    if (speed != 0) {
      if (baseFrameNs < 0 || header.wallNs - baseFrameNs > kMaxPlaybackGapNs ||
          header.wallNs < baseFrameNs) {
        baseFrameNs = header.wallNs;
        baseMonoNs = MonotonicNs();
      }
      const int64_t due = baseMonoNs + (header.wallNs - baseFrameNs);
      const int64_t wait = due - MonotonicNs();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      baseFrameNs = header.wallNs;
      baseMonoNs = std::max(due, baseMonoNs);
    }
    header.postMonoNs = MonotonicNs();
    std::memcpy(frame.data(), &header, sizeof header);
    if (plugin.PostStream(stream, kMediaKind, kPlaybackFrameClass | number,
                          frame.data(),
                          static_cast<uint32_t>(frame.size())) != 0) {
      cancelled = true;
      return;
    }
    ++posted;
  };
  for (std::size_t i = first; i < segments.size() && !cancelled; ++i) {
    std::string error;
    ElementPtr pipeline = ParsePipeline(
        "filesrc name=src ! matroskademux ! h264parse config-interval=-1 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink "
        "name=sink sync=false max-buffers=8",
        error);
    if (!pipeline) {
      plugin.Log(VZ_LEVEL_WARNING, "playback of %s: %s",
                 segments[i].path.c_str(), error.c_str());
      break;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline.get()), "src");
    g_object_set(source, "location", segments[i].path.c_str(), nullptr);
    gst_object_unref(source);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
    BusPtr bus(gst_element_get_bus(pipeline.get()));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    while (!cancelled) {
      GstSample* sample =
          gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPullWait);
      if (sample == nullptr) {
        if (!gst_app_sink_is_eos(GST_APP_SINK(sink)) &&
            PopEnd(bus.get(), 0, error) == -1) {
          plugin.Log(VZ_LEVEL_WARNING, "playback of %s: %s",
                     segments[i].path.c_str(), error.c_str());
        }
        break;
      }
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) &&
          gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        FrameHeader header{};
        header.magic = kFrameMagic;
        header.version = kFrameVersion;
        header.headerSize = sizeof header;
        header.camera = number;
        const bool keyframe =
            !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        header.flags = keyframe ? kFlagKeyframe : 0;
        header.ptsNs = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
        header.wallNs = segments[i].startMs * 1000000 + header.ptsNs;
        block.resize(sizeof header + map.size);
        std::memcpy(block.data(), &header, sizeof header);
        std::memcpy(block.data() + sizeof header, map.data, map.size);
        gst_buffer_unmap(buffer, &map);
        if (header.wallNs < fromNs) {
          // Before the time asked for: kept from its keyframe on, so that
          // the stream starts at the keyframe at or before that time.
          if (keyframe) seek.clear();
          if (!seek.empty() || keyframe) {
            if (seek.size() == kMaxSeekFrames) seek.clear();
            seek.push_back(block);
          }
        } else {
          for (auto& held : seek) {
            if (!cancelled) post(held);
          }
          seek.clear();
          if (!cancelled) post(block);
        }
      }
      gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    gst_object_unref(sink);
  }
  if (!cancelled) {
    FrameHeader end{};
    end.magic = kFrameMagic;
    end.version = kFrameVersion;
    end.headerSize = sizeof end;
    end.camera = number;
    end.flags = kFlagEnd;
    end.postMonoNs = MonotonicNs();
    end.wallNs = WallNs();
    if (plugin.PostStream(stream, kMediaKind, kPlaybackFrameClass | number,
                          &end, sizeof end) != 0) {
      cancelled = true;
    }
  }
  plugin.Log(VZ_LEVEL_INFO,
             "playback of camera %u on stream %u %s after %llu frames", number,
             stream, cancelled ? "cancelled" : "ended",
             static_cast<unsigned long long>(posted));
}

}  // namespace
}  // namespace vzmedia

using vzmedia::TheRecorder;

VZ_PLUGIN_DESCRIPTION(
    "recorder", "1.0",
    "Records the cameras into Matroska segments and plays them back",
    VZ_POSTS(VZ_EVENT(vzmedia::kMediaKind, vzmedia::kSegmentClass),
             VZ_EVENT(vzmedia::kMediaKind, vzmedia::kPlaybackFrameClass)),
    VZ_TAKES(VZ_EVENT(VZ_KIND_GATE, VZ_CLASS_GATED | vzmedia::kFrameClass),
             VZ_EVENT(vzmedia::kMediaKind, vzmedia::kCommandClass),
             VZ_EVENT(vzmedia::kMediaKind, vzmedia::kPlaybackRequestClass)));

VZ_ENTRY(Load)(void* in, void* out) {
  const int32_t result = vzmedia::plugin.Load(in, out, vzmedia::kRecorderId);
  if (result != 0) return result;
  auto* info = static_cast<_LoadParmsOut*>(out);
  vz_subscribe(info, VZ_KIND_GATE,
               VZ_DELIVERY_MATCH(VZ_CLASS_GATED | vzmedia::kFrameClass |
                                 vzmedia::kCameraBits));
  // Commands are queued events, playback requests direct ones: the one word
  // of kind 0x008 holds both match values.
  vz_subscribe(
      info, vzmedia::kMediaKind,
      VZ_DELIVERY_MATCH(vzmedia::kCommandClass | vzmedia::kCameraBits) |
          VZ_DIRECT_MATCH(vzmedia::kPlaybackRequestClass |
                          vzmedia::kCameraBits));
  vz_set_close_key(info, vzmedia::kCloseKey);
  info->wantsEvents = 1;
  info->wantsReader = 1;
  return 0;
}

VZ_ENTRY(Open)(void*, void*) {
  return vzmedia::plugin.Guard("Open", [] {
    TheRecorder().Open();
    return 0;
  });
}

VZ_ENTRY(Close)(void*, void*) {
  return vzmedia::plugin.Guard("Close", [] {
    TheRecorder().Close();
    return 0;
  });
}

VZ_ENTRY(Unload)(void*, void*) { return 0; }

VZ_ENTRY(Write)(void* in, void*) {
  const auto& block = *static_cast<const _WriteParmsIn*>(in);
  return vzmedia::plugin.Guard("Write", [&block] {
    TheRecorder().Write(block);
    return 0;
  });
}

// The reader thread's call (no data) returns at once; a direct request's
// call, on its carrier thread, plays a recording back.
VZ_ENTRY(Read)(void* in, void*) {
  const auto& request = *static_cast<const _ReadParmsIn*>(in);
  if (request.data == nullptr || request.length == 0) return 0;
  return vzmedia::plugin.Guard("Read", [&request] {
    TheRecorder().Play(request.data, request.length, request.stream);
    return 0;
  });
}

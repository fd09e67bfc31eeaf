// The playback sink: asks the recorder (a direct request, playback.xml) for
// a camera's recording from a time, and writes the frames that come back on
// its stream into a file: Annex B (.h264) or remuxed into Matroska (.mkv).
// Write only queues into the file's pipeline; its own thread makes the
// request, and ends the file when the stream ends or at Close.
#include <vuzozor/locking.h>
#include <vuzozor/plugin.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>

#include "config.h"
#include "frame.h"
#include "gst_support.h"

namespace vzmedia {
namespace {

using Clock = std::chrono::steady_clock;

vuzozor::Plugin plugin;

constexpr uint32_t kCloseKey = 0x100u;  // after the recorder

class Sink {
 public:
  void Open() VZ_EXCLUDES(mutex_) {
    std::string error;
    auto config = LoadPlayback(kPlaybackFile, error);
    if (!config) {
      plugin.Log(VZ_LEVEL_WARNING, "%s; nothing to play back", error.c_str());
      return;
    }
    config_ = *config;
    thread_ = std::thread([this] { Run(); });
  }

  void Close() VZ_EXCLUDES(mutex_) {
    {
      vuzozor::MutexLock lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Main thread.
  void Write(const _WriteParmsIn& event) VZ_EXCLUDES(mutex_) {
    if (event.stream != config_.stream ||
        (event.class_ & ~kCameraBits) != kPlaybackFrameClass) {
      return;
    }
    auto frame = ParseFrame(event.data, event.length);
    if (!frame) return;
    bool ended = false;
    {
      vuzozor::MutexLock lock(mutex_);
      if (state_ != State::kPlaying) return;
      if ((frame->header.flags & kFlagEnd) != 0) {
        state_ = State::kEnded;
        ended = true;
      } else {
        if (firstPtsNs_ < 0) firstPtsNs_ = frame->header.wallNs;
        std::string error;
        if (writer_.Push(frame->unit, frame->unitSize,
                         frame->header.wallNs - firstPtsNs_,
                         (frame->header.flags & kFlagKeyframe) != 0, error)) {
          ++frames_;
        } else {
          ++lost_;
          if (!error.empty()) state_ = State::kEnded;
        }
      }
    }
    if (ended) wake_.notify_all();
  }

 private:
  enum class State { kIdle, kWaiting, kPlaying, kEnded };

  // Starts GStreamer and the file off the core's main thread: GStreamer's
  // first start scans its plugins, which may take seconds.
  bool Prepare() VZ_EXCLUDES(mutex_) {
    std::string error;
    if (!StartGstreamer(error)) {
      plugin.Log(VZ_LEVEL_CRITICAL, "%s; nothing to play back", error.c_str());
      return false;
    }
    const bool matroska =
        config_.file.size() > 4 &&
        config_.file.compare(config_.file.size() - 4, 4, ".mkv") == 0;
    bool opened = false;
    {
      vuzozor::MutexLock lock(mutex_);
      opened = writer_.Open(config_.file, matroska, error);
      if (opened) state_ = State::kWaiting;
    }
    if (!opened) {
      plugin.Log(VZ_LEVEL_WARNING, "%s: %s; nothing to play back",
                 config_.file.c_str(), error.c_str());
    }
    return opened;
  }

  void Run() VZ_EXCLUDES(mutex_) {
    if (!Prepare()) return;
    bool closing = false;
    {
      vuzozor::MutexLock lock(mutex_);
      const auto due =
          Clock::now() + std::chrono::milliseconds(config_.delayMs);
      while (!closing_ && Clock::now() < due) lock.WaitUntil(wake_, due);
      closing = closing_;
      if (!closing) state_ = State::kPlaying;
    }
    if (closing) return Finish();
    const int64_t from = config_.fromMs < 0
                             ? WallNs() / 1000000 + config_.fromMs
                             : config_.fromMs;
    const std::string request =
        "<Playback Camera=\"" + std::to_string(config_.camera) +
        "\" FromMs=\"" + std::to_string(from) + "\" Speed=\"" +
        (config_.realTime ? "1" : "0") + "\"/>";
    const int32_t result = plugin.Request(
        kMediaKind, kPlaybackRequestClass | config_.camera, config_.stream,
        request.data(), static_cast<uint32_t>(request.size()));
    plugin.Log(VZ_LEVEL_INFO,
               "playback of camera %u from %lld asked on stream %u (result %d)",
               config_.camera, static_cast<long long>(from), config_.stream,
               static_cast<int>(result));
    {
      vuzozor::MutexLock lock(mutex_);
      while (!closing_ && state_ == State::kPlaying) {
        lock.WaitUntil(wake_, Clock::now() + std::chrono::seconds(1));
      }
      if (state_ == State::kPlaying) {
        // Close before the stream ended: the recorder's carrier stops at
        // its next frame.
        state_ = State::kEnded;
      }
    }
    plugin.Cancel(config_.stream);
    Finish();
  }

  void Finish() VZ_EXCLUDES(mutex_) {
    uint64_t frames = 0;
    uint64_t lost = 0;
    {
      vuzozor::MutexLock lock(mutex_);
      state_ = State::kEnded;
      frames = frames_;
      lost = lost_;
    }
    // Write no longer touches the writer: its end is written unlocked.
    std::string error;
    const bool done = writer_.Finish(error);
    plugin.Log(done ? VZ_LEVEL_INFO : VZ_LEVEL_WARNING,
               "playback written to %s: %llu frames, %llu lost%s%s",
               config_.file.c_str(), static_cast<unsigned long long>(frames),
               static_cast<unsigned long long>(lost), done ? "" : "; ",
               done ? "" : error.c_str());
  }

  PlaybackConfig config_;  // written in Open, read afterwards
  std::thread thread_;     // main thread
  vuzozor::Mutex mutex_;
  std::condition_variable wake_;
  bool closing_ VZ_GUARDED_BY(mutex_) = false;
  State state_ VZ_GUARDED_BY(mutex_) = State::kIdle;
  // Under mutex_ while state_ is kWaiting or kPlaying; the sink thread's
  // alone once it has set kEnded.
  StreamWriter writer_;
  int64_t firstPtsNs_ VZ_GUARDED_BY(mutex_) = -1;
  uint64_t frames_ VZ_GUARDED_BY(mutex_) = 0;
  uint64_t lost_ VZ_GUARDED_BY(mutex_) = 0;
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

}  // namespace
}  // namespace vzmedia

using vzmedia::TheSink;

VZ_PLUGIN_DESCRIPTION(
    "playback_sink", "1.0",
    "Writes a played-back camera stream into a .h264 or .mkv file",
    VZ_POSTS(VZ_EVENT(vzmedia::kMediaKind, vzmedia::kPlaybackRequestClass)),
    VZ_TAKES(VZ_EVENT(vzmedia::kMediaKind, vzmedia::kPlaybackFrameClass)));

VZ_ENTRY(Load)(void* in, void* out) {
  const int32_t result =
      vzmedia::plugin.Load(in, out, vzmedia::kPlaybackSinkId);
  if (result != 0) return result;
  auto* info = static_cast<_LoadParmsOut*>(out);
  vz_subscribe(
      info, vzmedia::kMediaKind,
      VZ_DELIVERY_MATCH(vzmedia::kPlaybackFrameClass | vzmedia::kCameraBits));
  vz_set_close_key(info, vzmedia::kCloseKey);
  info->wantsEvents = 1;
  return 0;
}

VZ_ENTRY(Open)(void*, void*) {
  return vzmedia::plugin.Guard("Open", [] {
    TheSink().Open();
    return 0;
  });
}

VZ_ENTRY(Close)(void*, void*) {
  return vzmedia::plugin.Guard("Close", [] {
    TheSink().Close();
    return 0;
  });
}

VZ_ENTRY(Unload)(void*, void*) { return 0; }

VZ_ENTRY(Write)(void* in, void*) {
  const auto& block = *static_cast<const _WriteParmsIn*>(in);
  return vzmedia::plugin.Guard("Write", [&block] {
    TheSink().Write(block);
    return 0;
  });
}

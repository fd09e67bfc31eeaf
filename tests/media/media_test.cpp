// The camera, recorder and playback_sink plugins in the real core, with real
// GStreamer pipelines: an RTSP camera served by the test (rtsp_test_server),
// test-pattern cameras, and every segment read back with ffprobe.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "media/segments.h"
#include "testing/loopback_port.h"
#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

namespace fs = std::filesystem;

// One pattern camera at 25 frames a second: a keyframe every 2 seconds.
constexpr char kPatternCamera[] =
    "<Cameras><Camera Name=\"bars\" Pattern=\"smpte\" Width=\"320\" "
    "Height=\"240\" Fps=\"25\" BitrateKbps=\"500\"/></Cameras>";

struct Frames {
  std::string codec;
  std::vector<bool> keyframes;  // in decoding order
  std::vector<double> times;    // presentation times, s
  double duration = 0;          // the container's
};

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// What ffprobe reads of the video stream of `path`.
Frames Probe(const std::string& path) {
  Frames frames;
  std::istringstream streams(
      Run("ffprobe -v error -select_streams v:0 -show_entries "
          "stream=codec_name:format=duration -of default=nw=1 '" +
          path + "' 2>&1"));
  for (std::string line; std::getline(streams, line);) {
    if (line.rfind("codec_name=", 0) == 0) frames.codec = line.substr(11);
    if (line.rfind("duration=", 0) == 0) {
      frames.duration = std::atof(line.substr(9).c_str());
    }
  }
  std::istringstream list(
      Run("ffprobe -v error -select_streams v:0 -show_entries "
          "packet=flags,pts_time -of csv=p=0 '" +
          path + "' 2>/dev/null"));
  for (std::string line; std::getline(list, line);) {
    // "<pts_time>,<flags>", flags "K__" for a keyframe.
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    frames.times.push_back(std::atof(line.substr(0, comma).c_str()));
    frames.keyframes.push_back(line.find('K', comma) != std::string::npos);
  }
  return frames;
}

std::size_t CountFrames(const std::string& path) {
  return std::strtoul(
      Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
          "stream=nb_read_frames -of csv=p=0 '" +
          path + "' 2>/dev/null")
          .c_str(),
      nullptr, 10);
}

class RtspCamera {
 public:
  explicit RtspCamera(int port) : port_(port) { Start(); }
  void Start() {
    LaunchOptions options;
    options.binary = VZ_TEST_RTSP_SERVER;
    options.args = {std::to_string(port_)};
    options.workDir = fs::temp_directory_path().string();
    child_ = std::make_unique<ChildProcess>(options);
  }
  void Stop() {
    EXPECT_EQ(child_->Stop(kStepWait), 0);
    child_.reset();
  }
  std::string url() const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam";
  }

 private:
  int port_;
  std::unique_ptr<ChildProcess> child_;
};

struct MediaSandbox : CoreSandbox {
  MediaSandbox(bool camera, bool recorder, bool sink) {
    if (camera) CopyFile(VZ_TEST_CAMERA_PLUGIN, pluginsDir() + "/camera.so");
    if (recorder) {
      CopyFile(VZ_TEST_RECORDER_PLUGIN, pluginsDir() + "/recorder.so");
    }
    if (sink) {
      CopyFile(VZ_TEST_PLAYBACK_SINK_PLUGIN,
               pluginsDir() + "/playback_sink.so");
    }
  }
  std::string Folder(const std::string& camera = "camera-0") const {
    return workDir() + "/recordings/" + camera;
  }
  std::vector<vzmedia::SegmentFile> Segments(
      const std::string& camera = "camera-0") const {
    return vzmedia::ListSegments(Folder(camera));
  }
  std::vector<std::string> Open(const std::string& camera = "camera-0") const {
    std::vector<std::string> open;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Folder(camera), error)) {
      if (entry.path().string().ends_with(".mkv.part")) {
        open.push_back(entry.path().string());
      }
    }
    return open;
  }
};

// Every closed segment holds H.264 that starts at a keyframe, with frames in
// order; returns the frames of all of them.
std::size_t CheckSegments(const std::vector<vzmedia::SegmentFile>& segments) {
  std::size_t total = 0;
  for (const auto& segment : segments) {
    SCOPED_TRACE(segment.path);
    const Frames frames = Probe(segment.path);
    EXPECT_EQ(frames.codec, "h264");
    if (frames.keyframes.empty()) {
      ADD_FAILURE() << "no frames";
      continue;
    }
    EXPECT_TRUE(frames.keyframes.front());
    for (std::size_t i = 1; i < frames.times.size(); ++i) {
      EXPECT_GT(frames.times[i], frames.times[i - 1]) << "frame " << i;
    }
    EXPECT_EQ(CountFrames(segment.path), frames.times.size());
    total += frames.times.size();
  }
  return total;
}

TEST(MediaRecording, RtspCameraGivesSegmentsOfTheirLengthFromKeyframes) {
  RtspCamera server(FreeLoopbackPort());
  MediaSandbox sandbox(true, true, false);
  sandbox.WriteFile("work/cameras.xml",
                    "<Cameras><Camera Name=\"door\" Url=\"" + server.url() +
                        "\"/></Cameras>");
  sandbox.WriteFile("work/recorder.xml",
                    "<Recorder SegmentSeconds=\"1\"><Camera Number=\"0\" "
                    "Name=\"door\"/></Recorder>");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput(
      "camera 'door' (0): receiving video from " + server.url(), kLongWait))
      << core.Output();
  ASSERT_TRUE(Eventually([&] { return sandbox.Segments("door").size() >= 3; },
                         kSlowWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Output();
  const auto segments = sandbox.Segments("door");
  EXPECT_TRUE(sandbox.Open("door").empty());
  CheckSegments(segments);
  // The server sends a keyframe a second: each segment but the last (cut by
  // the stop) lasts one keyframe interval.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const Frames frames = Probe(segments[i].path);
    EXPECT_NEAR(frames.duration, 1.0, 0.3) << segments[i].path;
    EXPECT_NEAR(static_cast<double>(frames.times.size()), 25, 5)
        << segments[i].path;
  }
  EXPECT_EQ(LinesWith(core.Output(), "segment closed: recordings/door/").size(),
            segments.size());
}

TEST(MediaRecording, CameraServerRestartedMidRecordingIsRecordedAgain) {
  const int port = FreeLoopbackPort();
  RtspCamera server(port);
  MediaSandbox sandbox(true, true, false);
  sandbox.WriteFile("work/cameras.xml",
                    "<Cameras><Camera Name=\"door\" Url=\"" + server.url() +
                        "\"/></Cameras>");
  sandbox.WriteFile("work/recorder.xml", "<Recorder SegmentSeconds=\"1\"/>");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(
      Eventually([&] { return sandbox.Segments().size() >= 2; }, kSlowWait))
      << core.Output();
  server.Stop();
  ASSERT_TRUE(core.WaitForOutput("camera 'door' (0) lost: ", kLongWait))
      << core.Output();
  const std::size_t before = sandbox.Segments().size();
  server.Start();
  // The retries come 1, 2, 4, ... seconds after the loss.
  ASSERT_TRUE(Eventually(
      [&] { return sandbox.Segments().size() >= before + 2; }, kSlowWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Output();
  CheckSegments(sandbox.Segments());
  const auto summary = LinesWith(core.Output(), "reconnects");
  ASSERT_EQ(summary.size(), 1u) << core.Output();
  EXPECT_EQ(summary[0].find(" 0 reconnects"), std::string::npos) << summary[0];
}

TEST(MediaRecording, KilledCoreLeavesEveryClosedSegmentReadable) {
  MediaSandbox sandbox(true, true, false);
  sandbox.WriteFile("work/cameras.xml", kPatternCamera);
  sandbox.WriteFile("work/recorder.xml", "<Recorder SegmentSeconds=\"1\"/>");
  {
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(
        Eventually([&] { return sandbox.Segments().size() >= 2; }, kSlowWait))
        << core.Output();
    // Kill it a second into the next segment.
    SleepMs(1000);
    core.Signal(SIGKILL);
    ASSERT_EQ(core.WaitExit(kStepWait), 128 + SIGKILL);
  }
  const auto closed = sandbox.Segments();
  ASSERT_GE(closed.size(), 2u);
  EXPECT_GT(CheckSegments(closed), 0u);
  // The open segment stays as it was; a restarted recorder keeps it under a
  // name of its own, and starts new segments beside it.
  const auto open = sandbox.Open();
  ASSERT_EQ(open.size(), 1u);
  // It holds the frames written before the kill: most of a second's.
  const Frames partial = Probe(open[0]);
  EXPECT_GT(partial.keyframes.size(), 5u);
  EXPECT_TRUE(!partial.keyframes.empty() && partial.keyframes.front());
  CoreProcess again(sandbox, {.terminal = true});
  ASSERT_TRUE(again.WaitForOutput("left open by an earlier run", kLongWait))
      << again.Output();
  ASSERT_TRUE(
      Eventually([&] { return sandbox.Segments().size() >= closed.size() + 2; },
                 kSlowWait))
      << again.Output();
  ASSERT_EQ(again.Stop(kLongWait), 0);
  EXPECT_TRUE(sandbox.Open().empty());
  bool partialSeen = false;
  for (const auto& segment : sandbox.Segments()) {
    partialSeen = partialSeen || segment.partial;
  }
  EXPECT_TRUE(partialSeen);
}

TEST(MediaRecording, RetentionKeepsTheNewestSegmentsUnderTheBound) {
  MediaSandbox sandbox(true, true, false);
  sandbox.WriteFile("work/cameras.xml", kPatternCamera);
  // About 120 KB a segment at 500 kbit/s for 2 seconds: room for 3.
  constexpr int64_t kBound = 400000;
  sandbox.WriteFile("work/recorder.xml",
                    "<Recorder SegmentSeconds=\"1\" MaxBytes=\"" +
                        std::to_string(kBound) + "\"/>");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("retention deleted", kSlowWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  const auto kept = sandbox.Segments();
  int64_t total = 0;
  for (const auto& segment : kept) total += segment.bytes;
  EXPECT_LE(total, kBound);
  ASSERT_FALSE(kept.empty());
  const std::size_t closed =
      LinesWith(core.Output(), "segment closed: ").size();
  EXPECT_LT(kept.size(), closed);
  // What is left is the newest: the last closed segment is among it.
  const auto last = LinesWith(core.Output(), "segment closed: ").back();
  EXPECT_NE(last.find(fs::path(kept.back().path).filename().string()),
            std::string::npos)
      << last;
  CheckSegments(kept);
}

TEST(MediaRecording, CommandsStartAndStopACameraAndSegmentsArePosted) {
  MediaSandbox sandbox(true, true, false);
  sandbox.WriteFile("work/cameras.xml", kPatternCamera);
  sandbox.WriteFile("work/recorder.xml",
                    "<Recorder SegmentSeconds=\"1\" Record=\"0\"/>");
  // Starts camera 0 after a second and stops it three seconds later; takes
  // the segment events (kind 0x008, its fourth word).
  sandbox.AddProbe("operator.so",
                   "id 0x00320000\nworker 1\nevents 1\nmask 4 0x00400000\n"
                   "on Worker sleep 1000\n"
                   "on Worker post 0x008 0x00800000 start\n"
                   "on Worker sleep 3000\n"
                   "on Worker post 0x008 0x00800000 stop\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("recording of camera 0 started", kLongWait))
      << core.Output();
  EXPECT_TRUE(sandbox.Segments().empty());
  ASSERT_TRUE(core.WaitForOutput("recording of camera 0 stopped", kLongWait))
      << core.Output();
  // The stop closes the open segment, and nothing is recorded after it.
  ASSERT_TRUE(Eventually([&] { return sandbox.Open().empty(); }, kStepWait));
  const std::size_t stopped = sandbox.Segments().size();
  SleepMs(2500);
  EXPECT_EQ(sandbox.Segments().size(), stopped);
  ASSERT_EQ(core.Stop(kLongWait), 0);
  const auto segments = sandbox.Segments();
  ASSERT_GE(segments.size(), 1u);
  CheckSegments(segments);

  // One segment event per closed file, in order, with what the file holds.
  std::vector<std::string> events;
  for (const auto& line : ProbeLog(sandbox, "operator.so")) {
    if (StartsWith(line, "Write-data "))
      events.push_back(FromHex(line.substr(11)));
  }
  ASSERT_EQ(events.size(), segments.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i]);
    EXPECT_TRUE(StartsWith(events[i],
                           "<Segment Camera=\"0\" File=\"recordings/camera-0/" +
                               std::to_string(segments[i].startMs) +
                               ".mkv\" StartMs=\"" +
                               std::to_string(segments[i].startMs) + "\""));
    EXPECT_NE(
        events[i].find(" Bytes=\"" + std::to_string(segments[i].bytes) + "\""),
        std::string::npos);
    EXPECT_NE(
        events[i].find(" Frames=\"" +
                       std::to_string(CountFrames(segments[i].path)) + "\""),
        std::string::npos);
    EXPECT_NE(events[i].find(" FramesLost=\"0\"/>"), std::string::npos);
  }
}

TEST(MediaRecording, FileCamerasReplayAtTheirOwnRateAndLoop) {
  MediaSandbox sandbox(true, true, false);
  // Two-second clips at 25 frames a second, a keyframe each second.
  for (const char* muxer : {"matroskamux", "mp4mux"}) {
    const std::string file = sandbox.workDir() + "/clip." +
                             (std::string(muxer) == "mp4mux" ? "mp4" : "mkv");
    ASSERT_EQ(system(("gst-launch-1.0 -q -e videotestsrc num-buffers=50 ! "
                      "video/x-raw,width=320,height=240,framerate=25/1 ! "
                      "x264enc key-int-max=25 speed-preset=ultrafast ! "
                      "h264parse ! " +
                      std::string(muxer) + " ! filesink location='" + file +
                      "' >/dev/null 2>&1")
                         .c_str()),
              0)
        << muxer;
  }
  sandbox.WriteFile("work/cameras.xml",
                    "<Cameras><Camera Name=\"mkv\" File=\"clip.mkv\"/>"
                    "<Camera Name=\"mp4\" File=\"clip.mp4\"/></Cameras>");
  sandbox.WriteFile("work/recorder.xml", "<Recorder SegmentSeconds=\"1\"/>");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(
      core.WaitForOutput("camera 'mp4' (1): receiving video", kLongWait))
      << core.Output();
  ASSERT_TRUE(
      core.WaitForOutput("camera 'mkv' (0): receiving video", kLongWait))
      << core.Output();
  const int64_t started = MonotonicNs();
  // Three times through each clip.
  SleepMs(6000);
  const double seconds = static_cast<double>(MonotonicNs() - started) / 1e9;
  ASSERT_EQ(core.Stop(kLongWait), 0);
  for (const char* camera : {"camera-0", "camera-1"}) {
    SCOPED_TRACE(camera);
    const auto segments = sandbox.Segments(camera);
    ASSERT_GE(segments.size(), 3u);
    const std::size_t frames = CheckSegments(segments);
    // At the clip's rate, not as fast as the file reads; the first frames
    // came before `started`.
    EXPECT_GT(static_cast<double>(frames), 25 * seconds * 0.7);
    EXPECT_LT(static_cast<double>(frames), 25 * (seconds + 3));
  }
}

// A recording of about five seconds made once for the playback tests.
class MediaPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<MediaSandbox>(true, true, true);
    sandbox_->WriteFile("work/cameras.xml", kPatternCamera);
    sandbox_->WriteFile("work/recorder.xml",
                        "<Recorder SegmentSeconds=\"1\"/>");
    CoreProcess core(*sandbox_, {.terminal = true});
    ASSERT_TRUE(
        Eventually([&] { return sandbox_->Segments().size() >= 3; }, kSlowWait))
        << core.Output();
    ASSERT_EQ(core.Stop(kLongWait), 0);
    segments_ = sandbox_->Segments();
    fs::remove(sandbox_->pluginsDir() + "/camera.so");
  }

  std::unique_ptr<MediaSandbox> sandbox_;
  std::vector<vzmedia::SegmentFile> segments_;
};

TEST_F(MediaPlayback, FromATimeGivesTheRecordedFramesInOrder) {
  // From the start of the second segment: its frames and those after it.
  std::size_t expected = 0;
  for (std::size_t i = 1; i < segments_.size(); ++i) {
    expected += CountFrames(segments_[i].path);
  }
  ASSERT_GT(expected, 0u);
  for (const char* file : {"played.mkv", "played.h264"}) {
    SCOPED_TRACE(file);
    sandbox_->WriteFile(
        "work/playback.xml",
        "<Playback Camera=\"0\" Stream=\"7\" Speed=\"0\" FromMs=\"" +
            std::to_string(segments_[1].startMs) + "\" File=\"" + file +
            "\"/>");
    CoreProcess core(*sandbox_, {.terminal = true});
    ASSERT_TRUE(
        core.WaitForOutput("playback of camera 0 on stream 7 ended", kLongWait))
        << core.Output();
    ASSERT_EQ(core.Stop(kLongWait), 0);
    EXPECT_EQ(LinesWith(core.Output(),
                        "playback written to " + std::string(file) + ": " +
                            std::to_string(expected) + " frames, 0 lost")
                  .size(),
              1u)
        << core.Output();
    const std::string path = sandbox_->workDir() + "/" + file;
    EXPECT_EQ(CountFrames(path), expected);
    const Frames frames = Probe(path);
    ASSERT_FALSE(frames.keyframes.empty());
    EXPECT_TRUE(frames.keyframes.front());
    if (std::string(file).ends_with(".mkv")) {
      for (std::size_t i = 1; i < frames.times.size(); ++i) {
        ASSERT_GT(frames.times[i], frames.times[i - 1]) << "frame " << i;
      }
    }
  }
}

TEST_F(MediaPlayback, CancelStopsTheStreamAtOnce) {
  std::size_t recorded = 0;
  for (const auto& segment : segments_) recorded += CountFrames(segment.path);
  // In real time from the start; a probe cancels the stream 2.5 seconds
  // after its worker starts, beside the sink's request at Open.
  sandbox_->WriteFile("work/playback.xml",
                      "<Playback Camera=\"0\" Stream=\"9\" FromMs=\"" +
                          std::to_string(segments_[0].startMs) +
                          "\" File=\"played.h264\"/>");
  sandbox_->AddProbe("canceller.so",
                     "id 0x00310000\nworker 1\non Worker sleep 2500\n"
                     "on Worker cancel 9\non Worker mark cancelled\n");
  CoreProcess core(*sandbox_, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput("playback of camera 0 on stream 9 cancelled",
                                 kLongWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  const auto lines =
      LinesWith(core.Output(), "playback of camera 0 on stream 9 cancelled");
  ASSERT_EQ(lines.size(), 1u);
  const std::size_t posted = std::strtoul(
      lines[0].substr(lines[0].find("after ") + 6).c_str(), nullptr, 10);
  // Some of 25 frames a second, and far from all of them.
  EXPECT_GT(posted, 0u);
  EXPECT_LT(posted + 25, recorded) << core.Output();
  EXPECT_LE(CountFrames(sandbox_->workDir() + "/played.h264"), posted);
}

// A number in `line` right before `tail`, or -1.
long long NumberBefore(const std::string& line, const std::string& tail) {
  const std::size_t at = line.find(tail);
  if (at == std::string::npos || at == 0) return -1;
  std::size_t start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1])))
    --start;
  if (start == at) return -1;
  return std::atoll(line.substr(start, at - start).c_str());
}

// A writer that cannot keep up (each frame written 150 ms late, 25 frames
// a second coming in) fills the camera's queue or the bound over all
// cameras: the frames are counted as lost, the loss is logged at a bounded
// rate, the segment closes with the count, and the next starts at a
// keyframe.
TEST(MediaRecording, SlowWriterLosesFramesAtTheBoundsAndResumesAtAKeyframe) {
  struct Case {
    const char* name;
    const char* recorder;
    int cameras;
    const char* logged;
    bool atTotal;
  };
  const Case cases[] = {
      {"one camera's queue",
       "<Recorder SegmentSeconds=\"1\" QueueFrames=\"4\"/>", 1,
       "recording of camera 0: the queue to the disk is full", false},
      {"all cameras' bound",
       "<Recorder SegmentSeconds=\"1\" TotalQueueBytes=\"65536\"/>", 2,
       ": the queues of all cameras hold TotalQueueBytes (65536 bytes)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaSandbox sandbox(true, true, false);
    std::string cameras = "<Cameras>";
    for (int i = 0; i < c.cameras; ++i) {
      cameras += "<Camera Name=\"p" + std::to_string(i) +
                 "\" Pattern=\"smpte\" Width=\"320\" Height=\"240\" "
                 "Fps=\"25\" BitrateKbps=\"500\"/>";
    }
    sandbox.WriteFile("work/cameras.xml", cameras + "</Cameras>");
    sandbox.WriteFile("work/recorder.xml", c.recorder);
    // Takes the segment events (kind 0x008, class 0x00400000 | camera).
    sandbox.AddProbe("watcher.so",
                     "id 0x00320000\nevents 1\nmask 4 0x004000FF\n");
    CoreProcess core(sandbox, {.terminal = true,
                               .env = {"VZ_MEDIA_TEST_WRITE_DELAY_MS=150"}});
    ASSERT_TRUE(core.WaitForOutput(c.logged, kSlowWait)) << core.Output();
    // A segment closed after the loss, and one more after that.
    const std::size_t mark = core.Output().size();
    ASSERT_TRUE(core.WaitForOutput("segment closed: ", kSlowWait, mark))
        << core.Output();
    ASSERT_EQ(core.Stop(kLongWait), 0) << core.Output();
    const std::string output = core.Output();
    // At most one line in 10 seconds, for each camera or for all of them.
    EXPECT_LE(LinesWith(output, c.logged).size(),
              static_cast<std::size_t>(c.cameras));
    const auto totals = LinesWith(output, "lost at the queue");
    ASSERT_EQ(totals.size(), static_cast<std::size_t>(c.cameras)) << output;
    long long lost = 0, atTotal = 0;
    for (const auto& line : totals) {
      lost += NumberBefore(line, " lost at the queue");
      atTotal += NumberBefore(line, " at the bound of all cameras");
    }
    EXPECT_GT(lost, 0) << output;
    // The refusals at the bound over all cameras are counted apart; the
    // frames after each up to the next keyframe are lost as well.
    if (c.atTotal) {
      EXPECT_GT(atTotal, 0) << output;
      EXPECT_LE(atTotal, lost) << output;
    } else {
      EXPECT_EQ(atTotal, 0) << output;
    }
    // The segment events say what was lost, and every file starts at a
    // keyframe with its frames in order.
    long long eventsLost = 0;
    for (const auto& line : ProbeLog(sandbox, "watcher.so")) {
      if (!StartsWith(line, "Write-data ")) continue;
      const std::string event = FromHex(line.substr(11));
      const std::size_t at = event.find("FramesLost=\"");
      ASSERT_NE(at, std::string::npos) << event;
      eventsLost += std::atoll(event.c_str() + at + 12);
    }
    EXPECT_GT(eventsLost, 0);
    EXPECT_LE(eventsLost, lost);
    for (int i = 0; i < c.cameras; ++i) {
      const std::string folder = "camera-" + std::to_string(i);
      EXPECT_GE(sandbox.Segments(folder).size(), 2u) << folder;
      CheckSegments(sandbox.Segments(folder));
    }
  }
}

// Memory throttling (a plugin takes more address space than the heap limit,
// without touching it) refuses the camera's frames: each keyframe it tries
// is counted as refused by throttling, the frames between them are skipped,
// and the recorder gets none of them.
TEST(MediaRecording, MemoryThrottlingRefusesTheCamerasFramesAndCountsThem) {
#ifndef VZ_TEST_CORE_HAS_TCMALLOC
  GTEST_SKIP() << "this core does not run on tcmalloc, so it checks no heap";
#endif
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit core has no room to hog";
  MediaSandbox sandbox(true, true, false);
  sandbox.WriteFile("work/cameras.xml", kPatternCamera);
  sandbox.WriteFile("work/recorder.xml", "<Recorder SegmentSeconds=\"1\"/>");
  CopyFile(VZ_TEST_HOG_PLUGIN, sandbox.pluginsDir() + "/hog.so");
  CoreProcess core(sandbox, {.terminal = true, .supervisorPipe = true});
  const int fd = core.supervisor();
  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(7, 0, "rodere")));
  ASSERT_TRUE(
      Eventually([&] { return sandbox.Segments().size() >= 1; }, kSlowWait))
      << core.Output();
  constexpr uint32_t kHog = 0x00200000;  // plugin number 2
  ASSERT_TRUE(SendToCore(fd, SupervisorPacket(5, kHog, "alloc 3489660928")));
  ASSERT_TRUE(core.WaitForOutput(
      "available system memory is low, throttling video", kLongWait))
      << core.Output();
  const std::size_t mark = core.Output().size();
  ASSERT_TRUE(core.WaitForOutput(
      "camera 'bars' (0): frame refused by memory throttling (result 5)",
      kLongWait, mark))
      << core.Output();
  // Two more keyframes (one every 2 seconds), both refused; a loaded
  // machine may be late with the second.
  SleepMs(4500);
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Output();
  const auto totals = LinesWith(core.Output(), " frames posted; refused: ");
  ASSERT_EQ(totals.size(), 1u) << core.Output();
  const std::string& summary = totals[0];
  // The camera tells throttling from the queue's bound (both result 5) by
  // the memory-status document, which reaches it through the dispatch loop:
  // a refusal before it came counts as the bound's.
  const long long throttled = NumberBefore(summary, " by throttling");
  EXPECT_GE(throttled, 1) << summary;
  EXPECT_GE(throttled + NumberBefore(summary, " by the queue's bound"), 2)
      << summary;
  EXPECT_LE(NumberBefore(summary, " by the queue's bound"), 1) << summary;
  EXPECT_GE(NumberBefore(summary, " skipped to the next keyframe"), 40)
      << summary;
  EXPECT_EQ(NumberBefore(summary, " by the gate"), 0) << summary;
  // What the recorder wrote is what the camera posted.
  const auto recorded = LinesWith(core.Output(), " frames written, ");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(NumberBefore(recorded[0], " frames written"),
            NumberBefore(summary, " frames posted"))
      << recorded[0];
  CheckSegments(sandbox.Segments());
}

TEST(MediaRecording, FullDiskIsLoggedOnceAndRecordingGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace of the test's own (unshare -m)";
  }
  MediaSandbox sandbox(true, true, false);
  sandbox.WriteFile("work/cameras.xml", kPatternCamera);
  sandbox.WriteFile("work/recorder.xml", "<Recorder SegmentSeconds=\"1\"/>");
  fs::create_directories(sandbox.workDir() + "/recordings");
  // A 600 KB file system, private to the core's own mount namespace.
  CoreOptions options{.terminal = true};
  options.binary = "/usr/bin/unshare";
  options.args = {"-m",
                  "--propagation",
                  "private",
                  "sh",
                  "-c",
                  "mount -t tmpfs -o size=600k tmpfs recordings && exec " +
                      sandbox.binary()};
  CoreProcess core(sandbox, options);
  ASSERT_TRUE(core.WaitForOutput("retention deleted", kSlowWait))
      << core.Output();
  ASSERT_TRUE(core.WaitForOutput("to make room", kSlowWait)) << core.Output();
  const std::size_t mark = core.Output().size();
  ASSERT_TRUE(core.WaitForOutput("segment closed: ", kLongWait, mark))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  // One line for the first failure of each episode, not one a frame.
  const auto failures =
      LinesWith(core.Output(), "recording of camera 0 failed");
  EXPECT_GE(failures.size(), 1u);
  EXPECT_LE(failures.size(), LinesWith(core.Output(), "segment closed").size());
  EXPECT_NE(failures.front().find("space"), std::string::npos)
      << failures.front();
}

}  // namespace
}  // namespace vz::vztest

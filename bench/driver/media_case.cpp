// The media case: N cameras, each the same pre-encoded H.264 clip (1280x720,
// 25 frames/s, about 4 Mbit/s, encoded once into the build folder) served at
// its own rate by an RTSP server of the case's own on loopback (a fresh one
// for each run, so that every run sees the clip from its start), recorded
// into 10-second Matroska segments. Once by the core with camera.so and
// recorder.so, once by a bare GStreamer pipeline with the same elements and
// no core: one gst-launch-1.0 process for all cameras (cheaper than one
// each: GStreamer starts once), a "rtspsrc ! rtph264depay ! h264parse !
// splitmuxsink muxer=matroskamux" branch per camera. `--first` says which
// runs first, so that rounds alternate.
//   media --cameras n [--seconds 20] [--warmup 4] [--first core|bare]
// cpu_pct: CPU time (all threads' run time) of the process over the
// `seconds` after the `warmup`, per camera, in % of one CPU. lost: frames
// refused by the gate, by throttling, by the event queue's bound or
// otherwise, plus those lost at the recorder's queues; refusals after the
// stop request are given apart (stopped). p50_ms, p99_ms: the recorder's
// post-to-write latency of the worst camera.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/driver/cases.h"
#include "bench/driver/core_child.h"
#include "testing/child_process.h"
#include "testing/loopback_port.h"

namespace vzbench {
namespace {

namespace fs = std::filesystem;

// The clip: a minute, longer than any run, so that no camera loops.
constexpr int kClipFrames = 1500;
constexpr int kSegmentSeconds = 10;

// The CPU time the process's threads have run so far, in ns: the sum of
// their schedstat run times (exact, where /proc/<pid>/stat counts clock
// ticks). A thread that ends between two readings takes its time along; the
// pipelines' threads live as long as the run.
int64_t CpuNs(pid_t pid) {
  int64_t total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    long long ran = 0;
    if (in >> ran) total += ran;
  }
  return total;
}

int RunQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Encodes the clip once; later runs take it from the build folder.
std::string Clip(const std::string& path) {
  if (fs::exists(path)) return path;
  const std::string part = path + ".part";
  const std::string command =
      "gst-launch-1.0 -q videotestsrc num-buffers=" +
      std::to_string(kClipFrames) +
      " pattern=snow ! video/x-raw,width=1280,height=720,framerate=25/1 ! "
      "x264enc bitrate=4000 key-int-max=50 speed-preset=ultrafast ! "
      "h264parse ! matroskamux ! filesink location='" +
      part + "'";
  std::fprintf(stderr, "vzbench media: encoding %s once\n", path.c_str());
  if (RunQuietly(command) != 0 || !fs::exists(part)) {
    throw std::runtime_error("could not encode the clip (" + command + ")");
  }
  fs::rename(part, path);
  return path;
}

// The sum of the numbers in every group of every match of `pattern`.
uint64_t Sum(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  uint64_t sum = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
       it != std::sregex_iterator(); ++it) {
    for (std::size_t g = 1; g < it->size(); ++g)
      sum += std::strtoull((*it)[g].str().c_str(), nullptr, 10);
  }
  return sum;
}

// The largest number in the first group of a match of `pattern`.
double Max(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  double most = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
       it != std::sregex_iterator(); ++it) {
    most = std::max(most, std::atof((*it)[1].str().c_str()));
  }
  return most;
}

// The clip over RTSP on a free loopback port, for one run.
class Server {
 public:
  Server(const std::string& binary, const std::string& clip)
      : port_(vz::vztest::FreeLoopbackPort()) {
    vz::vztest::LaunchOptions launch;
    launch.binary = binary;
    launch.args = {std::to_string(port_), "--clip", clip};
    launch.workDir = fs::temp_directory_path().string();
    child_ = std::make_unique<vz::vztest::ChildProcess>(launch);
    for (int i = 0; i < 500; ++i) {
      if (vz::vztest::LoopbackAccepts(port_)) return;
      SleepMs(10);
    }
    throw std::runtime_error("the RTSP server did not start");
  }
  ~Server() { child_->Stop(kLongWait); }
  std::string url() const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam";
  }

 private:
  int port_;
  std::unique_ptr<vz::vztest::ChildProcess> child_;
};

struct CoreResult {
  int64_t cpuNs = 0;
  uint64_t posted = 0, lost = 0, stopped = 0, written = 0;
  double p50 = 0, p99 = 0;
};

CoreResult RunCore(const Artefacts& artefacts, const std::string& clip,
                   int cameras, int warmup, int seconds) {
  const Server server(artefacts.rtspServer, clip);
  const std::string url = server.url();
  Sandbox sandbox(artefacts.core);
  sandbox.SetPlugins(
      {{artefacts.camera, "camera.so"}, {artefacts.recorder, "recorder.so"}});
  std::string list = "<Cameras>\n";
  for (int i = 0; i < cameras; ++i) {
    list +=
        "  <Camera Name=\"c" + std::to_string(i) + "\" Url=\"" + url + "\"/>\n";
  }
  sandbox.WriteFile("work/cameras.xml", list + "</Cameras>\n");
  sandbox.WriteFile("work/recorder.xml", "<Recorder SegmentSeconds=\"" +
                                             std::to_string(kSegmentSeconds) +
                                             "\"/>\n");
  ChildOptions options;
  options.terminal = true;
  CoreChild core(sandbox, options);
  if (core.WaitForMark(kLongWait) < 0)
    throw std::runtime_error("the core did not start");
  SleepMs(warmup * 1000);
  CoreResult result;
  const int64_t before = CpuNs(core.pid());
  SleepMs(seconds * 1000);
  result.cpuNs = CpuNs(core.pid()) - before;
  if (core.Stop(kLongWait) != 0) throw std::runtime_error("the core failed");
  const std::string log = core.Console();
  if (std::getenv("VZBENCH_KEEP_SANDBOX") != nullptr) {
    sandbox.WriteFile("console.log", log);
  }
  result.posted = Sum(log, "([0-9]+) frames posted");
  result.lost =
      Sum(log,
          "refused: ([0-9]+) by the gate, ([0-9]+) by throttling, ([0-9]+) by "
          "the queue's bound, ([0-9]+) otherwise") +
      Sum(log, "([0-9]+) lost at the queue");
  result.stopped = Sum(log, "([0-9]+) after the stop request");
  result.written = Sum(log, "([0-9]+) frames written");
  result.p50 = Max(log, "p50 ([0-9.]+) ms");
  result.p99 = Max(log, "p99 ([0-9.]+) ms");
  if (result.written == 0) {
    const std::string kept =
        (fs::temp_directory_path() /
         ("vzbench-media-console-" + std::to_string(getpid()) + ".txt"))
            .string();
    std::ofstream(kept) << log;
    throw std::runtime_error(
        "no frames written, by the console's totals (the console: " + kept +
        ")");
  }
  return result;
}

int64_t RunBare(const Artefacts& artefacts, const std::string& clip,
                int cameras, int warmup, int seconds) {
  const Server server(artefacts.rtspServer, clip);
  const fs::path dir = fs::temp_directory_path() /
                       ("vzbench-media-bare-" + std::to_string(getpid()));
  fs::create_directories(dir);
  vz::vztest::LaunchOptions launch;
  launch.binary = "/usr/bin/gst-launch-1.0";
  launch.args = {"-q", "-e"};
  for (int i = 0; i < cameras; ++i) {
    for (const std::string& word :
         {std::string("rtspsrc"), "location=" + server.url(),
          std::string("protocols=tcp"), std::string("latency=200"),
          std::string("!"), std::string("rtph264depay"), std::string("!"),
          std::string("h264parse"), std::string("!"),
          std::string("splitmuxsink"),
          "location=" +
              (dir / ("c" + std::to_string(i) + "-%05d.mkv")).string(),
          std::string("muxer=matroskamux"),
          "max-size-time=" + std::to_string(kSegmentSeconds * 1000000000ll)}) {
      launch.args.push_back(word);
    }
  }
  launch.workDir = dir.string();
  int64_t cpuNs = 0;
  {
    vz::vztest::ChildProcess bare(launch);
    SleepMs(warmup * 1000);
    const int64_t before = CpuNs(bare.pid());
    SleepMs(seconds * 1000);
    cpuNs = CpuNs(bare.pid()) - before;
    bare.Signal(SIGINT);  // -e: the segments end properly
    if (bare.WaitExit(kLongWait) != 0) {
      fs::remove_all(dir);
      throw std::runtime_error("the bare pipeline failed");
    }
  }
  std::size_t segments = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    segments += entry.path().extension() == ".mkv";
  }
  fs::remove_all(dir);
  if (segments < static_cast<std::size_t>(cameras))
    throw std::runtime_error("the bare pipeline wrote no segments");
  return cpuNs;
}

}  // namespace

int RunMediaCase(const Options& options, const Artefacts& artefacts) {
  const int cameras = static_cast<int>(options.Number("--cameras", 1));
  const int seconds = static_cast<int>(options.Number("--seconds", 20));
  const int warmup = static_cast<int>(options.Number("--warmup", 4));
  const bool bareFirst = options.Text("--first", "core") == "bare";
  if (cameras < 1 || cameras > 64 || seconds < 1 || warmup < 0 ||
      warmup + seconds + 5 > kClipFrames / 25) {
    throw std::runtime_error(
        "--cameras 1..64, --seconds and --warmup within the clip's minute");
  }
  const std::string clip = Clip(artefacts.mediaClip);
  int64_t bareNs = 0;
  if (bareFirst) bareNs = RunBare(artefacts, clip, cameras, warmup, seconds);
  const CoreResult core = RunCore(artefacts, clip, cameras, warmup, seconds);
  if (!bareFirst) bareNs = RunBare(artefacts, clip, cameras, warmup, seconds);
  const double per = 1e9 * seconds * cameras / 100.0;  // ns in 1% of a CPU
  std::printf(
      "media impl=core cameras=%d seconds=%d core_cpu_pct=%.3f "
      "bare_cpu_pct=%.3f ratio=%.3f posted=%llu written=%llu lost=%llu "
      "stopped=%llu p50_ms=%.2f p99_ms=%.2f first=%s\n",
      cameras, seconds, core.cpuNs / per, bareNs / per,
      bareNs > 0 ? static_cast<double>(core.cpuNs) / bareNs : 0.0,
      static_cast<unsigned long long>(core.posted),
      static_cast<unsigned long long>(core.written),
      static_cast<unsigned long long>(core.lost),
      static_cast<unsigned long long>(core.stopped), core.p50, core.p99,
      bareFirst ? "bare" : "core");
  std::fflush(stdout);
  return 0;
}

}  // namespace vzbench

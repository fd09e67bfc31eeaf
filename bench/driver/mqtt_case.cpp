// The MQTT bridge case: one producer posts the events as fast as the bus
// takes them, a subscriber that does nothing takes them in Write, and the
// bridge publishes each to a mosquitto broker that this case starts on a
// free loopback port; a client of the driver's own counts what arrives
// there. Beside it, in the same run and against the same broker, a plain
// libmosquitto publisher (a child process: its CPU time is its own) sends as
// many messages of the bridge's message size.
//   mqtt --qos 0|1 --events n --payload bytes
// bus_bridge_ev_s - bus_alone_ev_s: the dispatch loop's time in the
// bridge's Write. broker_ev_s and plain_ev_s: what reached the counter per
// second from the bridge and from the plain publisher; ratio is the first
// over the second. cpu_ns: the core's CPU time per event with the bridge
// beyond that without it; plain_cpu_ns: the plain publisher's.
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/driver/bus_run.h"
#include "bench/driver/cases.h"
#include "testing/loopback_port.h"

namespace vzbench {
namespace {

double Field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::atof(line.c_str() + at + key.size() + 2);
}

// The process's user and system time so far, in ns.
int64_t ProcessCpuNs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// Counts the messages that reach the broker, with the time of the first and
// the last; restarted before each publisher.
struct Counter {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int64_t> firstNs{0}, lastNs{0};
  std::atomic<bool> subscribed{false};

  void Restart() {
    count = 0;
    bytes = 0;
    firstNs = 0;
    lastNs = 0;
  }
  double Rate() const {
    const double seconds = (lastNs - firstNs) / 1e9;
    return seconds > 0 ? (count - 1) / seconds : 0.0;
  }
  bool WaitFor(uint64_t events) const {
    for (int i = 0; i < 6000 && count < events; ++i) SleepMs(10);
    return count >= events;
  }
};

void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto& c = *static_cast<Counter*>(self);
  const int64_t now = MonotonicNs();
  if (c.count.fetch_add(1) == 0) c.firstNs = now;
  c.lastNs = now;
  c.bytes += static_cast<uint64_t>(message->payloadlen);
}

void OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  static_cast<Counter*>(self)->subscribed = true;
}

struct BusRun {
  std::string line;  // the bus result line, "" when there was none
  int64_t cpuNs = 0;
};

// One run of the bus; `drained` is waited for before the core's CPU time is
// read and the core stopped.
BusRun RunBus(const Artefacts& artefacts, const std::string& bridgeXml,
              uint64_t events, const std::string& payload,
              const std::function<void()>& drained) {
  Sandbox sandbox(artefacts.core);
  std::vector<std::pair<std::string, std::string>> plugins{
      {artefacts.producer, "p00.so"}, {artefacts.subscriber, "s00.so"}};
  if (!bridgeXml.empty()) {
    plugins.emplace_back(artefacts.bridge, "mqtt_bridge.so");
    sandbox.WriteFile("work/mqtt-bridge.xml", bridgeXml);
  }
  sandbox.SetPlugins(plugins);
  const std::string resultPath = ResultPath(sandbox);
  BusSettings settings;
  settings.payload = payload;
  settings.events = std::to_string(events);
  ChildOptions child;
  child.env = BusEnvironment(settings, resultPath);
  CoreChild core(sandbox, child);
  BusRun run;
  run.line = WaitForResult(core, resultPath, 300000, "mqtt");
  drained();
  run.cpuNs = ProcessCpuNs(core.pid());
  // The bridge flushes at the stop, within its FlushTimeout.
  core.Stop(kSlowWait);
  return run;
}

// The plain publisher, in a process of its own (vzbench mqtt-plain, run by
// RunPlainPublisher): `events` messages of `size` bytes on bench/plain,
// libmosquitto's own thread writing them.
int PlainPublisher(int port, int qos, uint64_t events, std::size_t size) {
  static std::atomic<uint64_t> published{0};
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new("vzbench-plain", true, nullptr);
  if (mosq == nullptr) return 1;
  mosquitto_publish_callback_set(
      mosq, [](mosquitto*, void*, int) { published.fetch_add(1); });
  mosquitto_max_inflight_messages_set(mosq, 100);
  if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
    return 1;
  }
  const std::string body(size, 'p');
  for (uint64_t i = 0; i < events; ++i) {
    if (mosquitto_publish(mosq, nullptr, "bench/plain/0x004",
                          static_cast<int>(body.size()), body.data(), qos,
                          false) != MOSQ_ERR_SUCCESS) {
      return 1;
    }
  }
  // Until libmosquitto has written (at QoS 1: had acknowledged) them all.
  for (int i = 0; i < 60000 && published < events; ++i) SleepMs(1);
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return 0;
}

// Runs the plain publisher in a new process: a fork of this one, which has
// threads, may start no threads of its own, so the child runs this program
// again. Its CPU time in ns, -1 when it failed.
int64_t RunPlainPublisher(int port, int qos, uint64_t events,
                          std::size_t size) {
  std::vector<std::string> words = {
      "vzbench",           "mqtt-plain",           std::to_string(port),
      std::to_string(qos), std::to_string(events), std::to_string(size)};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  auto ns = [](const timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 +
           static_cast<int64_t>(t.tv_usec) * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

}  // namespace

int RunPlainPublisherProcess(int argc, char** argv) {
  if (argc != 6) return 2;
  return PlainPublisher(std::atoi(argv[2]), std::atoi(argv[3]),
                        std::strtoull(argv[4], nullptr, 10),
                        std::strtoull(argv[5], nullptr, 10));
}

int RunMqttCase(const Options& options, const Artefacts& artefacts) {
  const int qos = static_cast<int>(options.Integer("--qos", 0, 0, 1));
  const auto events = static_cast<uint64_t>(
      options.Integer("--events", 100000, 1, int64_t{1} << 40));
  const std::string payload = options.IntegerText("--payload", 64, 0, 64 << 20);

  const BusRun alone = RunBus(artefacts, "", events, payload, [] {});
  if (alone.line.empty())
    throw std::runtime_error("no result from the bus alone");

  const std::string dir = "/tmp/vzbench-mqtt." + std::to_string(getpid());
  std::system(("mkdir -p " + dir).c_str());
  const int port = vz::vztest::FreeLoopbackPort();
  std::ofstream(dir + "/mosquitto.conf")
      << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
      << "max_queued_messages 0\nmax_inflight_messages 0\n"
      << (geteuid() == 0 ? "user root\n" : "");
  vz::vztest::LaunchOptions launch;
  launch.binary = "/usr/sbin/mosquitto";
  launch.args = {"-c", dir + "/mosquitto.conf"};
  launch.workDir = dir;
  launch.stderrFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  vz::vztest::ChildProcess broker(launch);
  close(launch.stderrFd);

  Counter counter;
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new("vzbench-counter", true, &counter);
  mosquitto_message_callback_set(client, OnMessage);
  mosquitto_subscribe_callback_set(client, OnSubscribe);
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    connected =
        mosquitto_connect(client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    if (!connected) SleepMs(20);
  }
  if (!connected) throw std::runtime_error("the broker did not start");
  mosquitto_loop_start(client);
  mosquitto_subscribe(client, nullptr, "bench/#", qos);
  for (int i = 0; i < 500 && !counter.subscribed; ++i) SleepMs(10);

  const std::string bridgeXml =
      "<MqttBridge><Broker Host=\"127.0.0.1\" Port=\"" + std::to_string(port) +
      "\"/><Topics Prefix=\"bench\" Host=\"h\"/><Publish QoS=\"" +
      std::to_string(qos) + "\" LogLevel=\"none\" QueueLimit=\"" +
      std::to_string(events + 10) +
      "\" QueueBytes=\"1073741824\" FlushTimeout=\"30000\">"
      "<Event Kinds=\"0x004\" Class=\"0\"/></Publish></MqttBridge>";
  // The producer's warm-up event is one of the bridge's too.
  const BusRun withBridge = RunBus(artefacts, bridgeXml, events, payload,
                                   [&] { counter.WaitFor(events + 1); });
  const uint64_t arrived = counter.count.load();
  const double bridgeRate = counter.Rate();
  const std::size_t messageSize =
      arrived > 0 ? static_cast<std::size_t>(counter.bytes / arrived) : 0;

  counter.Restart();
  const int64_t plainCpuNs = RunPlainPublisher(port, qos, events, messageSize);
  counter.WaitFor(events);
  const uint64_t plainArrived = counter.count.load();
  const double plainRate = counter.Rate();

  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  broker.Stop(kLongWait);
  std::system(("rm -rf " + dir).c_str());
  if (withBridge.line.empty())
    throw std::runtime_error("no result with the bridge");
  if (plainCpuNs < 0) throw std::runtime_error("the plain publisher failed");

  const double secAlone = Field(alone.line, "sec"),
               secBridge = Field(withBridge.line, "sec");
  const double n = static_cast<double>(events);
  std::printf(
      "mqtt impl=core qos=%d payload=%s events=%llu bus_alone_ev_s=%.0f "
      "bus_bridge_ev_s=%.0f write_ns=%.0f broker_ev_s=%.0f arrived=%llu "
      "message_bytes=%zu plain_ev_s=%.0f plain_arrived=%llu ratio=%.2f "
      "cpu_ns=%.0f plain_cpu_ns=%.0f\n",
      qos, payload.c_str(), static_cast<unsigned long long>(events),
      n / secAlone, n / secBridge, (secBridge - secAlone) * 1e9 / n, bridgeRate,
      static_cast<unsigned long long>(arrived), messageSize, plainRate,
      static_cast<unsigned long long>(plainArrived),
      plainRate > 0 ? bridgeRate / plainRate : 0.0,
      static_cast<double>(withBridge.cpuNs - alone.cpuNs) / n,
      static_cast<double>(plainCpuNs) / n);
  std::fflush(stdout);
  return arrived >= events && plainArrived >= events ? 0 : 1;
}

}  // namespace vzbench

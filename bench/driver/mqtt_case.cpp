// The MQTT bridge case: one producer posts the events as fast as the bus
// takes them, a subscriber that does nothing takes them in Write, and the
// bridge publishes each to a mosquitto broker that this case starts on a
// free loopback port; a client of the driver's own counts what arrives
// there. Run once without the bridge and once with it: the difference in the
// time the bus took per event is what the dispatch loop spent in the
// bridge's Write.
//   mqtt --qos 0|1 --events n --payload bytes
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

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

// Counts the messages that reach the broker, with the time of the first and
// the last.
struct Counter {
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> firstNs{0}, lastNs{0};
  std::atomic<bool> subscribed{false};
};

void OnMessage(mosquitto*, void* self, const mosquitto_message*) {
  auto& c = *static_cast<Counter*>(self);
  const int64_t now = MonotonicNs();
  if (c.count.fetch_add(1) == 0) c.firstNs = now;
  c.lastNs = now;
}

void OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  static_cast<Counter*>(self)->subscribed = true;
}

// One run of the bus; the bus result line, "" when there was none.
std::string RunBus(const Artefacts& artefacts, const std::string& bridgeXml,
                   uint64_t events, const std::string& payload) {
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
  const std::string line = WaitForResult(core, resultPath, 300000, "mqtt");
  // The bridge flushes at the stop, within its FlushTimeout.
  core.Stop(kSlowWait);
  return line;
}

}  // namespace

int RunMqttCase(const Options& options, const Artefacts& artefacts) {
  const int qos = static_cast<int>(options.Number("--qos", 0));
  const auto events = static_cast<uint64_t>(options.Number("--events", 100000));
  const std::string payload = options.Text("--payload", "64");

  const std::string alone = RunBus(artefacts, "", events, payload);
  if (alone.empty()) throw std::runtime_error("no result from the bus alone");

  const std::string dir = "/tmp/vzbench-mqtt." + std::to_string(getpid());
  std::system(("mkdir -p " + dir).c_str());
  const int port = vztest::FreeLoopbackPort();
  std::ofstream(dir + "/mosquitto.conf")
      << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
      << "max_queued_messages 0\nmax_inflight_messages 0\n"
      << (geteuid() == 0 ? "user root\n" : "");
  vztest::LaunchOptions launch;
  launch.binary = "/usr/sbin/mosquitto";
  launch.args = {"-c", dir + "/mosquitto.conf"};
  launch.workDir = dir;
  launch.stderrFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  vztest::ChildProcess broker(launch);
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
  const std::string withBridge = RunBus(artefacts, bridgeXml, events, payload);
  for (int i = 0; i < 3000 && counter.count < events; ++i) SleepMs(10);

  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  broker.Stop(kLongWait);
  std::system(("rm -rf " + dir).c_str());
  if (withBridge.empty()) throw std::runtime_error("no result with the bridge");

  const double secAlone = Field(alone, "sec"),
               secBridge = Field(withBridge, "sec");
  const uint64_t arrived = counter.count.load();
  const double brokerSec = (counter.lastNs - counter.firstNs) / 1e9;
  std::printf(
      "mqtt impl=core qos=%d payload=%s events=%llu bus_alone_ev_s=%.0f "
      "bus_bridge_ev_s=%.0f write_ns=%.0f broker_ev_s=%.0f arrived=%llu\n",
      qos, payload.c_str(), static_cast<unsigned long long>(events),
      events / secAlone, events / secBridge,
      (secBridge - secAlone) * 1e9 / static_cast<double>(events),
      brokerSec > 0 ? (arrived - 1) / brokerSec : 0.0,
      static_cast<unsigned long long>(arrived));
  std::fflush(stdout);
  // The producer's warm-up event is one of the bridge's too.
  return arrived >= events ? 0 : 1;
}

}  // namespace vzbench

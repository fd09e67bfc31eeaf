// The bridge's connection to a real mosquitto broker: outages over TLS,
// the reasons it names, the status topic, the client identifier, MQTT 5
// and a session kept by the broker.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/version.h"
#include "tests/mqtt/bridge_session.h"

namespace vz::vztest {
namespace {

// The CPU time the process has used so far, user and system, in ms.
long CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is field 3,
  // utime 14 and stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// The sockets the process holds open.
int SocketCount(pid_t pid) {
  int count = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

TEST(MqttConnection, ATlsBrokerThatGoesAwayCostsNoCpuAndIsFoundAgain) {
  BridgeSandbox sandbox;
  TestCa ca(sandbox.brokerDir);
  Broker broker(sandbox.brokerDir, {.ca = &ca});
  sandbox.Configure(
      "<Broker Host=\"localhost\" Port=\"" + std::to_string(broker.tlsPort()) +
      "\" KeepAlive=\"30\" ReconnectMinMs=\"200\" ReconnectMaxMs=\"1000\"/>"
      "<Tls CaFile=\"" +
      ca.ca + "\" CertFile=\"" + ca.clientCert + "\" KeyFile=\"" +
      ca.clientKey + "\"/>" + kTopics);
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(
      core.WaitForOutput("mqtt-bridge: connected to the broker", kLongWait))
      << core.Output();
  const int sockets = SocketCount(core.pid());
  broker.Stop();
  ASSERT_TRUE(core.WaitForOutput("mqtt-bridge: lost the connection", kLongWait))
      << core.Output();
  const long before = CpuMs(core.pid());
  SleepMs(4000);
  const long spent = CpuMs(core.pid()) - before;
  // Idle, the whole core spends a few ms in 4 s (more under the
  // sanitizers); a loop on the dead socket spends all of it.
  EXPECT_LT(spent, 1000) << "ms of CPU in 4 s with the broker down\n"
                         << core.Output();
  // Each attempt's socket is closed by the next one.
  EXPECT_LE(SocketCount(core.pid()), sockets);
  // The first failure is logged with its reason, the next ones are not.
  EXPECT_EQ(LinesWith(core.Output(), "cannot connect to the broker").size(), 1u)
      << core.Output();
  const std::size_t mark = core.Output().size();
  broker.Start();
  EXPECT_TRUE(core.WaitForOutput("mqtt-bridge: connected to the broker",
                                 milliseconds(5000), mark))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
}

// A broker that answers every CONNECT with the CONNACK it is given, for the
// refusals mosquitto cannot be made to give.
class RefusingBroker {
 public:
  explicit RefusingBroker(std::string connack) : connack_(std::move(connack)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                    &length) != 0) {
      throw std::runtime_error("the refusing broker cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RefusingBroker() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char buffer[512];
      pollfd in{client, POLLIN, 0};
      if (poll(&in, 1, 2000) > 0 && read(client, buffer, sizeof buffer) > 0) {
        (void)!write(client, connack_.data(), connack_.size());
      }
      SleepMs(50);
      close(client);
    }
  }
  std::string connack_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(MqttConnection, ARefusedClientIdIsBlamedOnTheClientId) {
  const struct {
    const char* protocol;
    std::string connack;
  } kCases[] = {{"3.1.1", std::string("\x20\x02\x00\x02", 4)},
                {"5", std::string("\x20\x03\x00\x85\x00", 5)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.protocol);
    BridgeSandbox sandbox;
    RefusingBroker broker(c.connack);
    sandbox.Configure(BrokerXml(broker.port(), std::string("Protocol=\"") +
                                                   c.protocol +
                                                   "\" ClientId=\"bad id\"") +
                      kTopics);
    CoreProcess core(sandbox, {.terminal = true});
    EXPECT_TRUE(core.WaitForOutput(
        "it does not take the client identifier \"bad id\" (Broker ClientId "
        "in mqtt-bridge.xml); retrying",
        kLongWait))
        << core.Output();
    ASSERT_EQ(core.Stop(kLongWait), 0);
    EXPECT_EQ(core.Output().find("Login"), std::string::npos) << core.Output();
  }
}

TEST(MqttConnection, ABrokerThatStopsAnsweringIsAKeepAliveTimeout) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  sandbox.Configure(BrokerXml(broker.port()) + kTopics);
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(
      core.WaitForOutput("mqtt-bridge: connected to the broker", kLongWait))
      << core.Output();
  broker.Pause();
  EXPECT_TRUE(core.WaitForOutput(
      "lost the connection to the broker at 127.0.0.1:" +
          std::to_string(broker.port()) +
          ": no answer from the broker within the keep-alive of 5 s "
          "(Broker KeepAlive in mqtt-bridge.xml); reconnecting",
      kLongWait))
      << core.Output();
  broker.Resume();
  ASSERT_EQ(core.Stop(kLongWait), 0);
}

// Another client takes the bridge's identifier, and keeps taking it back:
// the bridge names the cause and the log does not fill with the back and
// forth. Debian's mosquitto closes the socket without the MQTT 5 reason
// (0x8E) even to an MQTT 5 client, so both go by the pattern here.
TEST(MqttConnection, ATakenOverClientIdIsNamedAndLoggedSparingly) {
  for (const char* protocol : {"5", "3.1.1"}) {
    SCOPED_TRACE(protocol);
    BridgeSandbox sandbox;
    Broker broker(sandbox.brokerDir);
    sandbox.Configure(BrokerXml(broker.port(), std::string("Protocol=\"") +
                                                   protocol +
                                                   "\" ClientId=\"vz-twin\"") +
                      kTopics);
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(
        core.WaitForOutput("mqtt-bridge: connected to the broker", kLongWait))
        << core.Output();
    {
      // It reconnects by itself every second, as a second server would.
      Subscriber twin(broker.port(), "vz/nothing", "vz-twin");
      EXPECT_TRUE(core.WaitForOutput(
          "another client connected with the client identifier \"vz-twin\"",
          kLongWait))
          << core.Output();
      SleepMs(3000);
    }
    ASSERT_EQ(core.Stop(kLongWait), 0);
    const std::string output = core.Output();
    EXPECT_LE(LinesWith(output, "lost the connection").size(), 2u) << output;
    EXPECT_EQ(LinesWith(output, "client identifier \"vz-twin\"").size(), 1u)
        << output;
  }
}

// The retained status message of rec-1, as a new subscriber gets it.
std::string RetainedStatus(int port) {
  Subscriber reader(port, "vz/rec-1/status", "vztest-status-reader");
  reader.WaitForCount(1, milliseconds(2000));
  const std::vector<Message> messages = reader.Messages();
  return messages.empty() ? "" : messages.back().payload;
}

TEST(MqttConnection, TheStatusTopicSaysOnlineAndTheWillOrTheCloseOffline) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  Subscriber watcher(broker.port(), "vz/rec-1/status");
  sandbox.Configure(BrokerXml(broker.port()) + kTopics +
                    "<Publish QoS=\"1\"/>");
  std::string boot;
  {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::getline(in, boot);
  }
  auto states = [&watcher] {
    std::vector<std::string> seen;
    for (const Message& m : watcher.Messages()) {
      seen.push_back(m.payload == "offline" ? "offline"
                                            : JsonField(m.payload, "state"));
    }
    return seen;
  };
  {
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(watcher.WaitForCount(1, kLongWait)) << core.Output();
    const std::string online = watcher.Messages()[0].payload;
    EXPECT_EQ(JsonField(online, "state"), "online") << online;
    EXPECT_EQ(JsonField(online, "version"), VZ_VERSION_TEXT) << online;
    EXPECT_EQ(JsonField(online, "boot"), boot) << online;
    const std::string started = JsonField(online, "started");
    EXPECT_EQ(started.size(), 20u) << online;  // 2027-01-02T15:44:09Z
    EXPECT_EQ(started.back(), 'Z') << online;
    EXPECT_EQ(RetainedStatus(broker.port()), online);
    ASSERT_EQ(core.Stop(kLongWait), 0);
  }
  EXPECT_EQ(RetainedStatus(broker.port()), "offline");
  {
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(watcher.WaitForCount(3, kLongWait)) << core.Output();
    EXPECT_EQ(JsonField(RetainedStatus(broker.port()), "state"), "online");
    // No clean close: the broker gives the last will when the socket
    // closes, well within 1.5 keep-alives.
    const int64_t killedAt = MonotonicNs();
    core.Signal(SIGKILL);
    EXPECT_EQ(core.WaitExit(kLongWait), 128 + SIGKILL);
    ASSERT_TRUE(watcher.WaitForCount(4, milliseconds(7500)));
    EXPECT_LT((MonotonicNs() - killedAt) / 1e9, 7.5);
  }
  EXPECT_EQ(RetainedStatus(broker.port()), "offline");
  EXPECT_EQ(states(), (std::vector<std::string>{"online", "offline", "online",
                                                "offline"}));
}

TEST(MqttConnection, TwoCoresWithTheDefaultIdShareABroker) {
  BridgeSandbox first, second;
  Broker broker(first.brokerDir);
  Subscriber subscriber(broker.port(), "vz/rec-1/+/0x004");
  for (BridgeSandbox* sandbox : {&first, &second}) {
    sandbox->Configure(BrokerXml(broker.port()) + kTopics + "<Publish>" +
                       "<Event Kinds=\"0x004\" Class=\"0x100\"/></Publish>");
  }
  first.AddProbe("one.so",
                 "id 0x00300000\nworker 1\non Loop post 0x004 0x100 one\n"
                 "on Loop sleep 200\n");
  second.AddProbe("two.so",
                  "id 0x00310000\nworker 1\non Loop post 0x004 0x100 two\n"
                  "on Loop sleep 200\n");
  CoreProcess a(first, {.terminal = true});
  CoreProcess b(second, {.terminal = true});
  ASSERT_TRUE(a.WaitForOutput("mqtt-bridge: connected", kLongWait))
      << a.Output();
  ASSERT_TRUE(b.WaitForOutput("mqtt-bridge: connected", kLongWait))
      << b.Output();
  SleepMs(3000);
  const std::size_t before = subscriber.Messages().size();
  // Both keep delivering, neither loses its connection to the other.
  auto from = [](const std::vector<Message>& messages, std::size_t start,
                 const char* text) {
    for (std::size_t i = start; i < messages.size(); ++i) {
      if (JsonField(messages[i].payload, "payload") == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(subscriber.WaitFor(
      [&](const std::vector<Message>& m) {
        return from(m, before, "one") && from(m, before, "two");
      },
      kLongWait));
  ASSERT_EQ(a.Stop(kLongWait), 0);
  ASSERT_EQ(b.Stop(kLongWait), 0);
  for (CoreProcess* core : {&a, &b}) {
    EXPECT_EQ(core->Output().find("lost the connection"), std::string::npos)
        << core->Output();
  }
}

// Over MQTT 5 an event carries its content type and, as user properties,
// its source and kind; a 3.1.1 subscriber still gets the same envelope.
TEST(MqttConnection, MqttFiveEventsCarryTheirProperties) {
  if (access("/usr/bin/mosquitto_sub", X_OK) != 0) {
    GTEST_SKIP()
        << "no /usr/bin/mosquitto_sub: apt-get install mosquitto-clients";
  }
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  Subscriber plain(broker.port(), "vz/rec-1/p/0x004");
  sandbox.Configure(BrokerXml(broker.port(), "Protocol=\"5\"") + kTopics +
                    "<Publish QoS=\"1\"><Event Kinds=\"0x004\" "
                    "Class=\"0x100\"/></Publish>");
  sandbox.AddProbe("p.so",
                   "id 0x00300000\nworker 1\non Loop post 0x004 0x100 five\n"
                   "on Loop sleep 100\n");
  const std::string seen = sandbox.root() + "/mosquitto_sub.out";
  const int out =
      open(seen.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  LaunchOptions launch;
  launch.binary = "/usr/bin/mosquitto_sub";
  launch.args = {
      "-V", "5",       "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
      "-q", "1",       "-C", "1",         "-t", "vz/rec-1/p/0x004",
      "-F", "%C|%P|%p"};
  launch.stdoutFd = out;
  launch.workDir = sandbox.root();
  ChildProcess sub(launch);
  close(out);
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_EQ(sub.WaitExit(kLongWait), 0) << core.Output();
  const std::string line = sandbox.ReadFile(seen);
  EXPECT_EQ(line.rfind("application/json|source:p kind:0x004|{", 0), 0u)
      << line;
  EXPECT_EQ(JsonField(line, "payload"), "five") << line;
  ASSERT_TRUE(plain.WaitForCount(1, kLongWait));
  EXPECT_EQ(JsonField(plain.Messages()[0].payload, "payload"), "five");
  ASSERT_EQ(core.Stop(kLongWait), 0);
}

// With a fixed identifier and CleanSession="0" the broker keeps the
// bridge's subscriptions while the core is down, and the QoS 1 commands
// sent meanwhile arrive once it is back.
TEST(MqttConnection, AKeptSessionDeliversCommandsSentWhileTheCoreWasDown) {
  for (const char* protocol : {"3.1.1", "5"}) {
    SCOPED_TRACE(protocol);
    BridgeSandbox sandbox;
    Broker broker(sandbox.brokerDir);
    Subscriber operatorClient(broker.port(), "vz/nothing", "vztest-operator");
    sandbox.Configure(BrokerXml(broker.port(), std::string("Protocol=\"") +
                                                   protocol +
                                                   "\" ClientId=\"vz-kept\" "
                                                   "CleanSession=\"0\"") +
                      kTopics +
                      "<Commands><Command Target=\"probe\" Kinds=\"0x008\" "
                      "Class=\"0x300\"/></Commands>");
    sandbox.AddProbe("c.so", "id 0x00310000\nevents 1\nmask 4 0x300\n");
    {
      CoreProcess core(sandbox, {.terminal = true});
      ASSERT_TRUE(core.WaitForOutput(
          "mqtt-bridge: taking commands under vz/rec-1/command", kLongWait))
          << core.Output();
      EXPECT_NE(core.Output().find("client vz-kept (session kept)"),
                std::string::npos)
          << core.Output();
      ASSERT_EQ(core.Stop(kLongWait), 0);
    }
    operatorClient.Publish("vz/rec-1/command/probe", "while away");
    SleepMs(300);  // the broker has queued it for the absent session
    CoreProcess core(sandbox, {.terminal = true});
    EXPECT_TRUE(WaitForFileText(sandbox.pluginsDir() + "/c.so.log",
                                "Write-data " + HexOf("while away"), kLongWait))
        << core.Output();
    ASSERT_EQ(core.Stop(kLongWait), 0);
  }
}

}  // namespace
}  // namespace vz::vztest

// The bridge's connection to a real mosquitto broker: outages over TLS,
// the reasons it names, the status topic, the client identifier, MQTT 5
// and a session kept by the broker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/mqtt/bridge_session.h"

namespace vztest {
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
  // Idle, the whole core spends a few ms in 4 s; a loop on the dead socket
  // spends all of it.
  EXPECT_LT(spent, 400) << "ms of CPU in 4 s with the broker down\n"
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

}  // namespace
}  // namespace vztest

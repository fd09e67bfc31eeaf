// The bridge on the plugin test kit, in this process and without a broker:
// what it makes of its settings, and that neither a bad file nor a broker
// that is not there holds up its Close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vuzozor/testkit_gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using vuzozor::testkit::TestHarness;

// A loopback port nothing listens on a moment later.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// Runs each test in a scratch working directory holding its mqtt-bridge.xml.
class BridgeOnTheKit : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vzmqttkit.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  void Configure(const std::string& text) {
    std::ofstream(dir_ + "/mqtt-bridge.xml") << text;
  }
  std::string dir_;
};

TEST_F(BridgeOnTheKit, ABadFileLeavesItIdleUntilClose) {
  Configure("<MqttBridge><Broker Port=\"abc\"/></MqttBridge>");
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("mqtt_bridge"));
  ASSERT_EQ(h.Start(), 1);
  EXPECT_NE(
      h.ExpectLog("mqtt-bridge: mqtt-bridge.xml: Broker Port: \"abc\" is not a "
                  "number from 1 to 65535; the bridge stays idle"),
      nullptr);
  EXPECT_EQ(h.Push(VZ_KIND_STATUS, 0x100, "ignored"), VZ_RESULT_DONE);
  EXPECT_EQ(h.Close(), VZH_OK);
  EXPECT_TRUE(
      h.ExpectNone({VZH_LOG, "mqtt_bridge.so", 0, 0, 0, 0, 0, "connect"}, 1));
}

TEST_F(BridgeOnTheKit, NoBrokerCountsWhatItCouldNotSendAndClosesInTime) {
  const int port = ClosedPort();
  Configure("<MqttBridge><Broker Host=\"127.0.0.1\" Port=\"" +
            std::to_string(port) +
            "\" ReconnectMinMs=\"20\" ReconnectMaxMs=\"40\"/>"
            "<Publish LogLevel=\"none\" FlushTimeout=\"300\">"
            "<Event Kinds=\"0x004\" Class=\"0x100\"/></Publish></MqttBridge>");
  TestHarness h;
  ASSERT_TRUE(h.AddPlugin("mqtt_bridge"));
  ASSERT_EQ(h.Start(), 1);
  EXPECT_NE(
      h.ExpectLog(("mqtt-bridge: cannot connect to the broker at 127.0.0.1:" +
                   std::to_string(port))
                      .c_str()),
      nullptr);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(h.Push(VZ_KIND_STATUS, 0x100, "event " + std::to_string(i)),
              VZ_RESULT_DONE);
  }
  EXPECT_EQ(h.Push(VZ_KIND_STATUS, 0x200, "not chosen"), VZ_RESULT_DONE);
  usleep(300 * 1000);  // a dozen attempts: still one line
  EXPECT_EQ(h.Close(), VZH_OK);
  EXPECT_NE(
      h.ExpectLog("mqtt-bridge: 20 events were not delivered to the broker"),
      nullptr);
  EXPECT_NE(h.ExpectLog("mqtt-bridge: closed: 0 events published, 20 dropped"),
            nullptr);
  int failures = 0;
  for (const vzh_capture* capture : h.Captures()) {
    if (capture->what == VZH_LOG &&
        std::string(capture->text).find("cannot connect") !=
            std::string::npos) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 1);
}

}  // namespace

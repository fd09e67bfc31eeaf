#include "command_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vzmqtt {
namespace {

using std::chrono::milliseconds;

// The core as the router sees it: answers every call with `result` and keeps
// what it was told.
struct FakeCore : CoreLink {
  int32_t result = 0;
  std::vector<std::string> lines;  // level-50 lines
  std::vector<std::string> calls;
  void Log(int32_t level, std::string_view text) override {
    if (level >= 50) lines.emplace_back(text);
  }
  int32_t PostEvent(uint32_t kinds, uint32_t, const void* data,
                    std::size_t length) override {
    calls.push_back("event " + std::to_string(kinds) + " " +
                    std::string(static_cast<const char*>(data), length));
    return result;
  }
  int32_t DirectRequest(uint32_t kinds, uint32_t, const void* data,
                        std::size_t length) override {
    calls.push_back("direct " + std::to_string(kinds) + " " +
                    std::string(static_cast<const char*>(data), length));
    return result;
  }
};

BridgeConfig Config() {
  ConfigResult result = ParseBridgeConfig(
      "<MqttBridge><Topics Prefix=\"vz\" Host=\"rec-1\"/>"
      "<Publish ReportInterval=\"10\"/><Commands MaxPayload=\"8\">"
      "<Command Target=\"gate\" Kinds=\"0x001\" Class=\"0x01000000\"/>"
      "<Command Target=\"ptz\" Post=\"direct\" Kinds=\"0x010\"/>"
      "</Commands></MqttBridge>",
      "h");
  EXPECT_TRUE(result.ok) << result.error;
  return result.config;
}

TEST(CommandRouter, RoutesCommandsAndRefusesTheRestWithAReason) {
  const BridgeConfig config = Config();
  FakeCore core;
  CommandRouter router(config, core);
  const auto now = CommandRouter::Clock::now();
  router.Take("vz/rec-1/command/gate", "open", 4, false, now);
  router.Take("vz/rec-1/command/ptz", "left", 4, false, now);
  router.Take("vz/rec-1/command/ptz", "stale", 5, true, now);
  router.Take("vz/rec-1/command/ptz", "123456789", 9, false, now);
  router.Take("vz/rec-1/command/\x1b[2J\xff", "x", 1, false, now);
  EXPECT_EQ(core.calls,
            (std::vector<std::string>{"event 1 open", "direct 16 left"}));
  EXPECT_EQ(router.taken(), 2u);
  EXPECT_EQ(
      core.lines,
      (std::vector<std::string>{
          "mqtt-bridge: refused a command on vz/rec-1/command/ptz: a retained "
          "message; commands are taken only as they are sent",
          "mqtt-bridge: refused a command on vz/rec-1/command/ptz: 9 bytes, "
          "more than the 8 of Commands MaxPayload",
          "mqtt-bridge: refused a command on vz/rec-1/command/\\x1b[2J\\xff: "
          "not a command topic of this bridge"}));
}

// A broker that floods a command the core refuses gets one line per report
// interval, each counting those it stands for, and the close counts the rest.
TEST(CommandRouter, TheCoresRefusalsAreLoggedOncePerInterval) {
  const BridgeConfig config = Config();
  FakeCore core;
  core.result = 3;
  CommandRouter router(config, core);
  auto now = CommandRouter::Clock::now();
  for (int i = 0; i < 1000; ++i) {
    router.Take("vz/rec-1/command/gate", "x", 1, false, now + milliseconds(i));
  }
  router.Report("in the last 10 s", now + milliseconds(1000), false);
  ASSERT_EQ(core.lines.size(), 1u);
  EXPECT_EQ(core.lines[0],
            "mqtt-bridge: the core refused the command on "
            "vz/rec-1/command/gate as an event: result 3");
  now += milliseconds(10000);
  router.Take("vz/rec-1/command/ptz", "y", 1, false, now);
  router.Take("vz/rec-1/command/ptz", "y", 1, false, now);
  ASSERT_EQ(core.lines.size(), 2u);
  EXPECT_EQ(core.lines[1],
            "mqtt-bridge: the core refused the command on "
            "vz/rec-1/command/ptz as a direct request: result 3 (and 999 more "
            "since the last such line)");
  router.Report("in the last 10 s", now + milliseconds(5000), false);
  EXPECT_EQ(core.lines.size(), 2u);
  router.Report("before the close", now + milliseconds(5000), true);
  ASSERT_EQ(core.lines.size(), 3u);
  EXPECT_EQ(core.lines[2],
            "mqtt-bridge: the core refused 1 more commands since the last such "
            "line, the last on vz/rec-1/command/ptz as a direct request: "
            "result 3");
  EXPECT_EQ(router.taken(), 0u);
  EXPECT_EQ(core.calls.size(), 1002u);
}

}  // namespace
}  // namespace vzmqtt

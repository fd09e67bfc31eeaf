/*
 * Drives the router with a fake core and settings parsed from text, and checks the calls that
 * reached the core, the level-50 log lines and the results handed back. The time is an argument of
 * Take and Report, so the tests move it by adding to one `now` and never wait. Each test builds
 * its own router, because the rate's bucket, the counters and the log interval carry over from one
 * command to the next.
 */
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
  // Set by a test before or between commands; 0 means the core takes them, other values are its
  // refusals.
  int32_t result = 0;
  // The line for a command that was taken is logged at level 0 and so does not appear here.
  std::vector<std::string> lines;  // level-50 lines
  // Kinds are written in decimal, so the settings' 0x010 shows as 16. The payload is copied by
  // length, which keeps zero bytes.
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
  int32_t DirectRequest(uint32_t kinds, uint32_t, uint32_t, const void* data,
                        std::size_t length) override {
    calls.push_back("direct " + std::to_string(kinds) + " " +
                    std::string(static_cast<const char*>(data), length));
    return result;
  }
};

// One route of each sort: "gate" posts an event, "ptz" makes a direct request and "rec" takes
// JSON. The default rate is high enough that only the test which lowers it meets the limit.
BridgeConfig Config(const std::string& rate = "10000") {
  ConfigResult result = ParseBridgeConfig(
      "<MqttBridge><Topics Prefix=\"vz\" Host=\"rec-1\"/>"
      "<Publish ReportInterval=\"10\"/><Commands MaxPayload=\"60\" Rate=\"" +
          rate +
          "\"><Command Target=\"gate\" Kinds=\"0x001\" Class=\"0x01000000\"/>"
          "<Command Target=\"ptz\" Post=\"direct\" Kinds=\"0x010\"/>"
          "<Command Target=\"rec\" Format=\"json\" Kinds=\"0x008\"/>"
          "</Commands></MqttBridge>",
      "h");
  EXPECT_TRUE(result.ok) << result.error;
  return result.config;
}

// The command only views its arguments. That holds for temporaries too, since they live until the
// call ends and the result owns its strings.
CommandResult Take(CommandRouter& router, std::string_view topic,
                   std::string_view payload,
                   CommandRouter::Clock::time_point now, bool retained = false,
                   std::string_view response = "") {
  IncomingCommand command;
  command.topic = topic;
  command.payload = payload.data();
  command.length = payload.size();
  command.retained = retained;
  command.responseTopic = response;
  return router.Take(command, now);
}

TEST(CommandRouter, RoutesCommandsAndRefusesTheRestWithAReason) {
  const BridgeConfig config = Config();
  FakeCore core;
  CommandRouter router(config, core);
  const auto now = CommandRouter::Clock::now();
  Take(router, "vz/rec-1/command/gate", "open", now);
  Take(router, "vz/rec-1/command/ptz", "left", now);
  Take(router, "vz/rec-1/command/ptz", "stale", now, true);
  // One byte above the MaxPayload of 60.
  Take(router, "vz/rec-1/command/ptz", std::string(61, 'x'), now);
  // The byte ff is not UTF-8, so the topic does not count as the bridge's own and the reason is
  // not "unknown target". The log line must show the escape character and that byte as text.
  Take(router, "vz/rec-1/command/\x1b[2J\xff", "x", now);
  EXPECT_EQ(core.calls,
            (std::vector<std::string>{"event 1 open", "direct 16 left"}));
  EXPECT_EQ(router.taken(), 2u);
  // Three refusals stay within kRefusalsLogged, so each has its own line.
  EXPECT_EQ(
      core.lines,
      (std::vector<std::string>{
          "mqtt-bridge: refused a command on vz/rec-1/command/ptz: a retained "
          "message; commands are taken only as they are sent",
          "mqtt-bridge: refused a command on vz/rec-1/command/ptz: 61 bytes, "
          "more than the 60 of Commands MaxPayload",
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
  // One command a millisecond, all before the ten-second interval ends: the first is logged and
  // the other 999 are only counted.
  for (int i = 0; i < 1000; ++i) {
    Take(router, "vz/rec-1/command/gate", "x", now + milliseconds(i));
  }
  // Not forced and too early, so the 999 stay counted and no line is added.
  router.Report("in the last 10 s", now + milliseconds(1000), false);
  ASSERT_EQ(core.lines.size(), 1u);
  EXPECT_EQ(core.lines[0],
            "mqtt-bridge: the core refused the command on "
            "vz/rec-1/command/gate as an event: result 3");
  // Exactly at the end of the interval, which is enough for a new line. The first refusal logs it
  // with the 999; the second falls into the interval that line opened.
  now += milliseconds(10000);
  Take(router, "vz/rec-1/command/ptz", "y", now);
  Take(router, "vz/rec-1/command/ptz", "y", now);
  ASSERT_EQ(core.lines.size(), 2u);
  EXPECT_EQ(core.lines[1],
            "mqtt-bridge: the core refused the command on "
            "vz/rec-1/command/ptz as a direct request: result 3 (and 999 more "
            "since the last such line)");
  router.Report("in the last 10 s", now + milliseconds(5000), false);
  EXPECT_EQ(core.lines.size(), 2u);
  // The close does not wait for the interval, and the one refusal left is named.
  router.Report("before the close", now + milliseconds(5000), true);
  ASSERT_EQ(core.lines.size(), 3u);
  EXPECT_EQ(core.lines[2],
            "mqtt-bridge: the core refused 1 more commands since the last such "
            "line, the last on vz/rec-1/command/ptz as a direct request: "
            "result 3");
  EXPECT_EQ(router.taken(), 0u);
  // The core was asked each time, 1000 + 2 calls: its earlier refusals do not make the router hold
  // a command back.
  EXPECT_EQ(core.calls.size(), 1002u);
}

// Every command under the command topic gets a result beside it (or on its
// MQTT 5 response topic), taken or refused with the reason.
TEST(CommandRouter, EachCommandGetsAResult) {
  // The cases share one router and one moment, so the calls checked after the loop are those of
  // the whole table, in its order.
  const BridgeConfig config = Config();
  FakeCore core;
  CommandRouter router(config, core);
  const auto now = CommandRouter::Clock::now();
  const struct {
    const char* topic;
    std::string payload;
    const char* response;
    const char* resultTopic;
    const char* body;
  } kCases[] = {
      {"vz/rec-1/command/gate", "open", "", "vz/rec-1/command/gate/result",
       "{\"result\":\"taken\"}"},
      {"vz/rec-1/command/nope", "x", "", "vz/rec-1/command/nope/result",
       "{\"result\":\"refused\",\"reason\":\"unknown target\"}"},
      {"vz/rec-1/command/rec", "{\"id\":\"a\\\"1\",\"payload\":\"go\"}", "",
       "vz/rec-1/command/rec/result",
       "{\"result\":\"taken\",\"id\":\"a\\\"1\"}"},
      {"vz/rec-1/command/rec",
       "{\"id\":7,\"payload\":\"AAE=\",\"encoding\":\"base64\"}", "",
       "vz/rec-1/command/rec/result", "{\"result\":\"taken\",\"id\":7}"},
      {"vz/rec-1/command/rec", "{\"id\":8,\"payload\":3}", "",
       "vz/rec-1/command/rec/result",
       "{\"result\":\"refused\",\"reason\":\"malformed: \\\"payload\\\" is not "
       "a "
       "JSON string\"}"},
      {"vz/rec-1/command/rec", "go", "", "vz/rec-1/command/rec/result",
       "{\"result\":\"refused\",\"reason\":\"malformed: not a JSON object\"}"},
      {"vz/rec-1/command/gate", "open", "ops/replies/7", "ops/replies/7",
       "{\"result\":\"taken\"}"},
      // A response topic that would come back as a command, or is a filter:
      // no result at all.
      {"vz/rec-1/command/gate", "open", "vz/rec-1/command/gate", "", ""},
      {"vz/rec-1/command/gate", "open", "ops/#", "", ""},
      // Not one of ours: no result on another's topic.
      {"vz/rec-1/command/gate/deeper", "x", "", "", ""},
  };
  for (const auto& c : kCases) {
    const CommandResult result =
        Take(router, c.topic, c.payload, now, false, c.response);
    EXPECT_EQ(result.topic, c.resultTopic) << c.topic << " " << c.payload;
    // Without a result topic nothing is published, so the body does not matter.
    if (*c.resultTopic != '\0') {
      EXPECT_EQ(result.body, c.body) << c.topic << " " << c.payload;
    }
  }
  // Four of the ten cases reach the core. The two with an unusable response topic do not, although
  // "gate" is a valid target. The length 10 is needed because the payload AAE= decodes to the
  // bytes 00 01, and a plain literal would end at the zero.
  EXPECT_EQ(core.calls, (std::vector<std::string>{
                            "event 1 open", "event 8 go",
                            std::string("event 8 \0\1", 10), "event 1 open"}));
  // The core's refusal is the result's reason.
  core.result = 5;
  EXPECT_EQ(Take(router, "vz/rec-1/command/gate", "open", now).body,
            "{\"result\":\"refused\",\"reason\":\"queue full: the core's event "
            "queue is at its bound, or memory is throttled\"}");
}

TEST(CommandRouter, ABurstBeyondTheRateIsRefusedAndAFloodGetsNoAnswer) {
  const BridgeConfig config = Config("3");
  FakeCore core;
  CommandRouter router(config, core);
  auto now = CommandRouter::Clock::now();
  std::vector<std::string> bodies;
  // All at one moment, so no token comes back: commands 0 to 2 are taken, 3 to 7 are refused with
  // a body, and 8 to 19 get none.
  for (int i = 0; i < 20; ++i) {
    bodies.push_back(Take(router, "vz/rec-1/command/gate", "x", now).body);
  }
  EXPECT_EQ(core.calls.size(), 3u);
  const std::string refused =
      "{\"result\":\"refused\",\"reason\":\"rate-limited: more than 3 "
      "commands a second (Commands Rate)\"}";
  // The first refusal, then the last one that is still answered, index 3 + 5 - 1 = 7, then the
  // first without an answer, index 8.
  EXPECT_EQ(bodies[3], refused);
  EXPECT_EQ(bodies[3 + CommandRouter::kRateResults - 1], refused);
  EXPECT_EQ(bodies[3 + CommandRouter::kRateResults], "");
  // A second later the rate has come back.
  now += std::chrono::seconds(1);
  // One second at a rate of 3 fills the bucket again, however many commands were refused in
  // between.
  EXPECT_EQ(Take(router, "vz/rec-1/command/gate", "x", now).body,
            "{\"result\":\"taken\"}");
}

}  // namespace
}  // namespace vzmqtt

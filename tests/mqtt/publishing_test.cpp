// What the bridge publishes beyond the envelopes: the results of commands
// (on MQTT 3.1.1 and on MQTT 5 with a response topic and correlation data),
// the Retain and Topic of an Event setting and the retained stats topic;
// the real core, a real mosquitto of the test's own.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tests/mqtt/bridge_session.h"

namespace vz::vztest {
namespace {

// Topic and payload must match in full within one message, so the expected JSON also fixes key
// order and spacing. Where the message stands in the list does not matter.
bool Has(const std::vector<Message>& messages, const std::string& topic,
         const std::string& payload) {
  return std::any_of(messages.begin(), messages.end(), [&](const Message& m) {
    return m.topic == topic && m.payload == payload;
  });
}

// An MQTT 5 client of the test's own: subscribes to `filter` and keeps each
// message with its correlation data.
class V5Client {
 public:
  struct Received {
    std::string topic, payload, correlation;
  };

  // Returns only once the broker has confirmed the subscription, so a test may publish at once
  // without losing the reply.
  V5Client(int port, const std::string& filter) : filter_(filter) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new("vztest-v5", true, this);
    // Set before connecting because the version goes out in the CONNECT packet; response topic and
    // correlation data exist only in MQTT 5.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, OnConnect);
    mosquitto_subscribe_v5_callback_set(mosq_, OnSubscribe);
    mosquitto_message_v5_callback_set(mosq_, OnMessage);
    if (mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 10, nullptr,
                                  nullptr) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("the MQTT 5 client cannot connect");
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is tested before sleeping, so a confirmation that comes before this wait still
    // counts.
    if (!changed_.wait_for(lock, kStepWait, [this] { return subscribed_; })) {
      throw std::runtime_error("the MQTT 5 client was not subscribed");
    }
  }
  // The disconnect makes the loop thread end, and the unforced stop joins it. Only then may the
  // handle and the members its callbacks use be destroyed.
  ~V5Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }

  // Sends at QoS 1, not retained. The correlation data goes as pointer and length, so zero bytes
  // inside it survive; its length must fit in 16 bits.
  void Publish(const std::string& topic, const std::string& payload,
               const std::string& responseTopic,
               const std::string& correlation) {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC,
                                  responseTopic.c_str());
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                  correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(),
                         static_cast<int>(payload.size()), payload.data(), 1,
                         false, properties);
    // The publish call does not take over the property list, so it is freed here.
    mosquitto_property_free_all(&properties);
  }

  // True once at least `count` messages are there, false on timeout. More may have come, so a test
  // that needs an exact number checks the size afterwards.
  bool WaitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLongWait,
                             [&] { return received_.size() >= count; });
  }
  // Gives a copy made under the lock; the caller can sort or walk it while the loop thread goes on
  // appending.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  static void OnConnect(mosquitto* mosq, void* self, int rc, int,
                        const mosquitto_property*) {
    // Subscribing from the connect callback renews the subscription after a reconnect, since a
    // clean session leaves none at the broker.
    if (rc == 0) {
      mosquitto_subscribe_v5(mosq, nullptr,
                             static_cast<V5Client*>(self)->filter_.c_str(), 1,
                             0, nullptr);
    }
  }
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*,
                          const mosquitto_property*) {
    auto& c = *static_cast<V5Client*>(self);
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.subscribed_ = true;
    c.changed_.notify_all();
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                        const mosquitto_property* properties) {
    auto& c = *static_cast<V5Client*>(self);
    // Copied by length because the library frees the message after the callback and the payload is
    // raw bytes, not a C string.
    Received received{m->topic,
                      std::string(static_cast<const char*>(m->payload),
                                  static_cast<std::size_t>(m->payloadlen)),
                      ""};
    void* data = nullptr;
    uint16_t length = 0;
    // Null means the property is absent, and the correlation stays empty. Otherwise `data` is an
    // allocated copy that the caller has to free.
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA,
                                       &data, &length, false) != nullptr) {
      received.correlation.assign(static_cast<const char*>(data), length);
      free(data);
    }
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.received_.push_back(std::move(received));
    c.changed_.notify_all();
  }

  std::string filter_;
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;         // guarded by mutex_
  std::vector<Received> received_;  // guarded by mutex_
};

// Both targets give the same kind and class, so one probe can take either; they differ in format,
// plain text for "probe" and a JSON object for "rec". Any other target name is unknown to the
// bridge.
constexpr char kCommands[] =
    "<Commands><Command Target=\"probe\" Kinds=\"0x008\" Class=\"0x300\"/>"
    "<Command Target=\"rec\" Format=\"json\" Kinds=\"0x008\" Class=\"0x300\"/>"
    "</Commands>";

// Sends one plain command, one JSON command, one to an unknown target and one malformed, and
// expects a result for each. Arrival order is not checked.
TEST(MqttBridgePublishing, EveryCommandGetsItsResult) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  // The "+" stands for one level, here the target, so this one filter covers the results of all
  // four commands but not the commands themselves.
  Subscriber client(broker.port(), "vz/rec-1/command/+/result");
  sandbox.Configure(BrokerXml(broker.port()) + kTopics + kCommands);
  sandbox.AddProbe("c.so", "id 0x00310000\nevents 1\nmask 4 0x300\n");
  CoreProcess core(sandbox, {.terminal = true});
  // The commands are not retained: one published before the bridge has subscribed would be dropped
  // by the broker and never answered.
  ASSERT_TRUE(core.WaitForOutput(
      "mqtt-bridge: taking commands under vz/rec-1/command", kLongWait))
      << core.Output();
  client.Publish("vz/rec-1/command/probe", "start recording");
  client.Publish("vz/rec-1/command/rec", "{\"id\":\"r-1\",\"payload\":\"go\"}");
  client.Publish("vz/rec-1/command/camera", "who is there");
  // The JSON breaks off after the colon, so "payload" has no string. The refusal expected below
  // carries no id, although "r-2" stood before the break.
  client.Publish("vz/rec-1/command/rec", "{\"id\":\"r-2\",\"payload\":");
  ASSERT_TRUE(client.WaitForCount(4, kLongWait)) << core.Output();
  const std::vector<Message> results = client.Messages();
  EXPECT_TRUE(
      Has(results, "vz/rec-1/command/probe/result", "{\"result\":\"taken\"}"));
  EXPECT_TRUE(Has(results, "vz/rec-1/command/rec/result",
                  "{\"result\":\"taken\",\"id\":\"r-1\"}"));
  EXPECT_TRUE(Has(results, "vz/rec-1/command/camera/result",
                  "{\"result\":\"refused\",\"reason\":\"unknown target\"}"));
  EXPECT_TRUE(Has(results, "vz/rec-1/command/rec/result",
                  "{\"result\":\"refused\",\"reason\":\"malformed: "
                  "\\\"payload\\\" is not a JSON string\"}"));
  const std::string log = sandbox.pluginsDir() + "/c.so.log";
  // The "taken" result alone does not show that the plugin was written to, so the log is polled
  // before the core is stopped. "go" is the later of the two accepted commands.
  EXPECT_TRUE(WaitForFileText(log, "Write-data " + HexOf("go"), kStepWait));
  ASSERT_EQ(core.Stop(kLongWait), 0);
  EXPECT_NE(
      sandbox.ReadFile(log).find("Write-data " + HexOf("start recording")),
      std::string::npos);
  EXPECT_NE(core.Output().find("refused a command on vz/rec-1/command/camera: "
                               "unknown target"),
            std::string::npos)
      << core.Output();
}

// The client listens only under ops/replies, so a result sent to the usual result topic would not
// be counted and the wait would time out.
TEST(MqttBridgePublishing, AnMqtt5CommandIsAnsweredOnItsResponseTopic) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  V5Client client(broker.port(), "ops/replies/#");
  // The bridge itself must speak MQTT 5 here, or the response topic and correlation data would not
  // reach it.
  sandbox.Configure(BrokerXml(broker.port(), "Protocol=\"5\"") + kTopics +
                    kCommands);
  sandbox.AddProbe("c.so", "id 0x00310000\nevents 1\nmask 4 0x300\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput(
      "mqtt-bridge: taking commands under vz/rec-1/command", kLongWait))
      << core.Output();
  // The length is given because the data starts with a zero byte, which would end a C string at
  // once: 1 + 1 + 6 for "req-42" + 1 makes 9 bytes.
  const std::string correlation("\x00\x01req-42\xff", 9);
  client.Publish("vz/rec-1/command/probe", "pan left", "ops/replies/a",
                 correlation);
  // A refused command has to be answered on its response topic too, with its own correlation data.
  client.Publish("vz/rec-1/command/nothing", "x", "ops/replies/b", "c-2");
  ASSERT_TRUE(client.WaitForCount(2)) << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  std::vector<V5Client::Received> received = client.received();
  // Sorting by topic puts ops/replies/a before ops/replies/b, so the checks do not depend on which
  // answer came first.
  std::sort(received.begin(), received.end(),
            [](const auto& a, const auto& b) { return a.topic < b.topic; });
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].topic, "ops/replies/a");
  EXPECT_EQ(received[0].payload, "{\"result\":\"taken\"}");
  EXPECT_EQ(received[0].correlation, correlation);
  EXPECT_EQ(received[1].topic, "ops/replies/b");
  EXPECT_EQ(received[1].payload,
            "{\"result\":\"refused\",\"reason\":\"unknown target\"}");
  EXPECT_EQ(received[1].correlation, "c-2");
}

// A direct request's readers answer on its stream from their Read: what
// they post there goes where the command's result went, after it.
TEST(MqttBridgePublishing, WhatAReaderAnswersGoesBackWithTheResult) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  V5Client client(broker.port(), "ops/replies/#");
  // Stands for a sender without a response topic: its answers are expected on the target's own
  // result topic.
  Subscriber plain(broker.port(), "vz/rec-1/command/+/result", "vztest-plain");
  // The Event setting names the kind and class the reader posts its answer with; the command goes
  // out under another kind and class.
  sandbox.Configure(
      BrokerXml(broker.port(), "Protocol=\"5\"") + kTopics +
      "<Publish LogLevel=\"none\"><Event Kinds=\"0x004\" Class=\"0x100\"/>"
      "</Publish><Commands><Command Target=\"where\" Post=\"direct\" "
      "Format=\"json\" Kinds=\"0x010\" Class=\"0x400\"/></Commands>");
  // On each Read the probe posts "at preset 3" to the read stream, which is what makes it an
  // answer to the request.
  sandbox.AddProbe("r.so",
                   "id 0x00320000\nreader 1\nmask 5 0x400\n"
                   "on Read post stream=read 0x004 0x100 at preset 3\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput(
      "mqtt-bridge: taking commands under vz/rec-1/command", kLongWait))
      << core.Output();
  client.Publish("vz/rec-1/command/where", "{\"id\":5}", "ops/replies/w",
                 "corr");
  // Both answers to the first command are awaited before the second is sent, so the two exchanges
  // cannot mix.
  ASSERT_TRUE(client.WaitForCount(2)) << core.Output();
  plain.Publish("vz/rec-1/command/where", "{\"id\":6}");
  ASSERT_TRUE(plain.WaitForCount(2, kLongWait)) << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0) << core.Output();
  const std::vector<V5Client::Received> received = client.received();
  ASSERT_EQ(received.size(), 2u);
  // Not sorted, unlike the test above: "taken" must come before the data. The id was sent as a
  // number and comes back as one, 5 and not "5".
  EXPECT_EQ(received[0].payload, "{\"result\":\"taken\",\"id\":5}");
  EXPECT_EQ(received[1].payload,
            "{\"result\":\"data\",\"source\":\"r\",\"kind\":\"0x004\","
            "\"class\":\"0x00000100\",\"encoding\":\"text\",\"payload\":"
            "\"at preset 3\",\"id\":5}");
  for (const auto& r : received) EXPECT_EQ(r.correlation, "corr");
  const std::vector<Message> results = plain.Messages();
  // Being first in this list, id 6 also shows that the answers to id 5 did not go to the usual
  // result topic.
  EXPECT_EQ(results[0].payload, "{\"result\":\"taken\",\"id\":6}");
  EXPECT_EQ(JsonField(results[1].payload, "result"), "data");
  EXPECT_EQ(JsonField(results[1].payload, "payload"), "at preset 3");
}

// Two classes of one kind go to two topics of their own, one retained; the
// core's statistics document (posted here by a probe: the bridge knows it
// by its kind and class) is kept by the broker as JSON on the stats topic.
TEST(MqttBridgePublishing, EventSettingsChooseTopicAndRetainAndStatsAreKept) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  Subscriber live(broker.port(), "vz/#");
  // The three settings share a kind and differ in class. The last has no Topic, so its event goes
  // to the default one, made of the source's name and the kind: vz/rec-1/s/0x004.
  sandbox.Configure(
      BrokerXml(broker.port()) + kTopics +
      "<Publish LogLevel=\"none\">"
      "<Event Kinds=\"0x004\" Class=\"0x100\" Topic=\"recording\" "
      "Retain=\"1\"/>"
      "<Event Kinds=\"0x004\" Class=\"0x200\" "
      "Topic=\"alarms/motion\"/>"
      "<Event Kinds=\"0x004\" Class=\"0x400\"/></Publish>");
  // Holds parts that the JSON expected at the end leaves out: the IDs, the attribute Future, the
  // element Unknown and a Writes of -1.
  const std::string stats =
      "<?xml ?><kDVR><Statistics ID=\"-2147483648\" Time=\"1798900000\" "
      "Version=\"1.2.3\" UptimeMs=\"5000\" IntervalMs=\"1000\" Future=\"x\">"
      "<Queue Events=\"3\" EventsHighest=\"9\" Bytes=\"120\" Dropped=\"0\"/>"
      "<Memory HeapBytes=\"1048576\" LimitBytes=\"2097152\" Throttling=\"0\"/>"
      "<Plugin ID=\"3145728\" Name=\"s\" File=\"s.so\" Posted=\"4\" "
      "Writes=\"-1\"/><Unknown/></Statistics></kDVR>";
  // The statistics use a class that none of the Event settings lists; they are expected on the
  // stats topic all the same.
  sandbox.AddProbe("s.so",
                   "id 0x00300000\n"
                   "on Open post 0x004 0x100 recording on\n"
                   "on Open post 0x004 0x200 motion at the door\n"
                   "on Open post 0x004 0x400 as before\n"
                   "on Open post 0x004 0x01000020 " +
                       stats + "\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(live.WaitFor(
      [](const std::vector<Message>& m) {
        auto has = [&m](const char* topic) {
          return std::any_of(m.begin(), m.end(), [topic](const Message& x) {
            return x.topic == topic;
          });
        };
        // The core's own statistics arrive on the same topic, so the probe's document is told
        // apart by its version, "1.2.3".
        const bool probeStats =
            std::any_of(m.begin(), m.end(), [](const Message& x) {
              return x.topic == "vz/rec-1/stats" &&
                     x.payload.find("\"1.2.3\"") != std::string::npos;
            });
        return has("vz/rec-1/recording") && has("vz/rec-1/alarms/motion") &&
               has("vz/rec-1/s/0x004") && probeStats;
      },
      kLongWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  // The wait above has already seen both topics, so these checks cannot be skipped for want of a
  // message.
  for (const Message& m : live.Messages()) {
    if (m.topic == "vz/rec-1/alarms/motion") {
      EXPECT_EQ(JsonField(m.payload, "payload"), "motion at the door");
    } else if (m.topic == "vz/rec-1/s/0x004") {
      EXPECT_EQ(JsonField(m.payload, "payload"), "as before");
    }
  }
  // A subscriber that comes later gets what was retained, and only that.
  Subscriber later(broker.port(), "vz/#", "vztest-later");
  ASSERT_TRUE(later.WaitForCount(2, kLongWait));
  // Three retained messages are due: status, recording and stats. The pause leaves time for the
  // third, and for one that should not have been retained to show up.
  SleepMs(300);
  // The status topic is retained too, and the core posts statistics of its
  // own: what the probe posted is read from the live subscriber.
  std::set<std::string> kept;
  for (const Message& m : later.Messages()) {
    if (m.topic == "vz/rec-1/status") continue;
    kept.insert(m.topic);
    if (m.topic == "vz/rec-1/recording") {
      EXPECT_EQ(JsonField(m.payload, "payload"), "recording on");
    } else if (m.topic == "vz/rec-1/stats") {
      // Only the plugin list is looked for, since the last retained document may be the core's
      // own.
      EXPECT_NE(m.payload.find("\"plugins\":["), std::string::npos);
    }
  }
  // Comparing the whole set also proves that alarms/motion and s/0x004, which have no Retain, were
  // not kept.
  EXPECT_EQ(kept,
            (std::set<std::string>{"vz/rec-1/recording", "vz/rec-1/stats"}));
  EXPECT_TRUE(
      Has(live.Messages(), "vz/rec-1/stats",
          "{\"time\":1798900000,\"version\":\"1.2.3\",\"uptime_ms\":5000,"
          "\"interval_ms\":1000,\"queue\":{\"events\":3,\"events_highest\":"
          "9,\"bytes\":120,\"dropped\":0},\"memory\":{\"heap_bytes\":"
          "1048576,\"limit_bytes\":2097152,\"throttling\":0},\"plugins\":[{"
          "\"name\":\"s\",\"file\":\"s.so\",\"posted\":4}]}"));
}

// Discovery="1": the platform's config messages, retained, for the status
// topic and a few figures of the stats topic; the node is the host level
// made an identifier.
TEST(MqttBridgePublishing, DiscoveryDescribesTheStatusAndTheStatistics) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  // The dot in "rec.1" shows the two uses of the host: state topics keep it, as in
  // vz/rec.1/status, while the discovery node becomes rec_1.
  sandbox.Configure(BrokerXml(broker.port()) +
                    "<Topics Prefix=\"vz\" Host=\"rec.1\"/>"
                    "<Publish Discovery=\"1\" LogLevel=\"none\"/>");
  {
    // The core has come and gone before the subscriber below exists, so whatever that one receives
    // was retained by the broker.
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(
        core.WaitForOutput("mqtt-bridge: connected to the broker", kLongWait))
        << core.Output();
    // The line waited for reports only the connection; the pause gives the config messages time to
    // go out.
    SleepMs(300);
    ASSERT_EQ(core.Stop(kLongWait), 0);
  }
  Subscriber later(broker.port(), "homeassistant/#", "vztest-discovery");
  ASSERT_TRUE(later.WaitForCount(6, kLongWait));
  std::string status, heap;
  for (const Message& m : later.Messages()) {
    EXPECT_EQ(m.topic.rfind("homeassistant/sensor/rec_1/", 0), 0u) << m.topic;
    if (m.topic == "homeassistant/sensor/rec_1/status/config")
      status = m.payload;
    if (m.topic == "homeassistant/sensor/rec_1/heap/config") heap = m.payload;
  }
  EXPECT_EQ(JsonField(status, "state_topic"), "vz/rec.1/status");
  EXPECT_EQ(JsonField(status, "unique_id"), "vuzozor_rec_1_status");
  EXPECT_EQ(JsonField(heap, "state_topic"), "vz/rec.1/stats");
  EXPECT_EQ(JsonField(heap, "availability_topic"), "vz/rec.1/status");
  // The template follows the path of the stats JSON, "memory" then "heap_bytes", as the test above
  // expects it; renaming a key there means changing it here.
  EXPECT_EQ(JsonField(heap, "value_template"),
            "{{ value_json.memory.heap_bytes }}");
  EXPECT_EQ(JsonField(heap, "unit_of_measurement"), "B");
}

}  // namespace
}  // namespace vz::vztest

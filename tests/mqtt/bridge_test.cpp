// The MQTT bridge in the real core, with a real mosquitto broker started by
// each test on a free loopback port, and probe plugins on the bus.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/mqtt/bridge_session.h"

namespace vz::vztest {
namespace {

// Two choices shared by several tests: the first matches what the probes post as 0x004 0x100, the
// second adds the core's own document, which the first test looks for under core/0x004.
constexpr char kBeatEvents[] =
    "<Event Kinds=\"0x004\" Class=\"0x100\"/>"
    "<Event Kinds=\"0x004\" Class=\"0x01000010\"/>";

// One probe posts a mix of events and log lines at Open, and the test then sorts whatever the
// subscriber received by topic and content. What must not arrive (class 0x200, the log line at 25)
// is checked as strictly as what must.
TEST(MqttBridge, ChosenEventsArriveInOrderAsEnvelopes) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  // Subscribed before the core starts: the broker would not hand a later subscriber the unretained
  // messages it had missed.
  Subscriber subscriber(broker.port(), "vz/#");
  sandbox.Configure(BrokerXml(broker.port()) + kTopics + "<Publish QoS=\"1\">" +
                    kBeatEvents + "</Publish>");
  // Posted at Open, before the bridge has reached the broker: they wait.
  sandbox.AddProbe("p.so",
                   "id 0x00300000\n"
                   "on Open repeat 300 post seq=1 0x004 0x100\n"
                   "on Open post 0x004 0x200 not chosen\n"
                   "on Open post 0x004 0x100 \x01\xff binary\n"
                   "on Open log 25 below the level\n"
                   "on Open log 50 at the level\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(
      core.WaitForOutput("mqtt-bridge: connected to the broker", kLongWait))
      << core.Output();
  // Both conditions are needed before the stop, since the probe's log line and the core's document
  // arrive at unrelated times.
  ASSERT_TRUE(subscriber.WaitFor(
      [](const std::vector<Message>& messages) {
        auto has = [&messages](const char* topic) {
          return std::any_of(
              messages.begin(), messages.end(),
              [topic](const Message& m) { return m.topic == topic; });
        };
        // The memory-status document comes at the core's first monitor tick.
        return has("vz/rec-1/p/log") && has("vz/rec-1/core/0x004");
      },
      kLongWait));
  ASSERT_EQ(core.Stop(kLongWait), 0);

  std::vector<long> beats;
  std::vector<std::string> logs;
  long lastEnvelopeSeq = 0;
  bool memoryStatus = false, binary = false;
  for (const Message& m : subscriber.Messages()) {
    // The statistics and the status topic carry no envelope.
    if (m.topic == "vz/rec-1/stats" || m.topic == "vz/rec-1/status") continue;
    // Text that strtol cannot read gives 0, which fails the check below even on the first envelope
    // because lastEnvelopeSeq starts at 0.
    const long seq =
        std::strtol(JsonField(m.payload, "seq").c_str(), nullptr, 10);
    // Strictly rising across sources and topics: a repeated or reordered envelope fails, a gap
    // does not.
    EXPECT_GT(seq, lastEnvelopeSeq) << m.payload;
    lastEnvelopeSeq = seq;
    // This test must come before the one on the topic p/0x004: the numbered posts and the binary
    // one share that topic, and only the lack of a sequence number sends the binary one on to the
    // last branch.
    if (long n = ProbeSeq(m); n > 0) {
      EXPECT_EQ(m.topic, "vz/rec-1/p/0x004");
      EXPECT_EQ(JsonField(m.payload, "source"), "p");
      EXPECT_EQ(JsonField(m.payload, "class"), "0x00000100");
      EXPECT_EQ(JsonField(m.payload, "encoding"), "text");
      beats.push_back(n);
    } else if (m.topic == "vz/rec-1/p/log") {
      logs.push_back(JsonField(m.payload, "payload"));
      EXPECT_EQ(JsonField(m.payload, "level"), "50");
    } else if (m.topic == "vz/rec-1/core/0x004") {
      memoryStatus = m.payload.find("Throttling=") != std::string::npos;
    } else if (m.topic == "vz/rec-1/p/0x004") {
      // The payload is the bytes 01 ff, a space and "binary". In base64, 01 ff 20 gives Af8g,
      // "bin" gives Ymlu and "ary" gives YXJ5. The byte ff is never valid UTF-8, so the payload
      // cannot travel as text.
      binary = JsonField(m.payload, "encoding") == "base64" &&
               JsonField(m.payload, "payload") == "Af8gYmluYXJ5";
    }
    EXPECT_EQ(m.payload.find("not chosen"), std::string::npos);
  }
  // An assertion and not an expectation: with the wrong count the loop below would only repeat the
  // same failure many times. Position i must hold i + 1, so 300 entries run from 1 to 300 without
  // loss, repeat or swap.
  ASSERT_EQ(beats.size(), 300u);
  for (std::size_t i = 0; i < beats.size(); ++i)
    EXPECT_EQ(beats[i], long(i + 1));
  // Comparing the whole list proves two things at once: the line at 50 came exactly once and the
  // line at 25 did not come.
  EXPECT_EQ(logs, std::vector<std::string>{"at the level"});
  EXPECT_TRUE(memoryStatus);
  EXPECT_TRUE(binary);
  EXPECT_NE(core.Output().find("mqtt-bridge: closed: "), std::string::npos);
}

// Two commands are accepted, one per way of posting, and three are refused for different reasons:
// retained, naming a target that is not configured, and too long. The refused payloads are then
// searched for in both probes' logs.
TEST(MqttBridge, CommandsReachTheirPluginsAndNothingElseGetsIn) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  // Listens under the bridge's own level, where events that it posted itself would show up if it
  // published them; the last loop relies on this.
  Subscriber client(broker.port(), "vz/rec-1/mqtt_bridge/#");
  // Kept by the broker before the bridge subscribes: it would be replayed at
  // every reconnect, so the bridge refuses it.
  client.Publish("vz/rec-1/command/probe", "stale", true);
  // MaxPayload is 16 so that "start recording", at 15 bytes, just passes. The two targets differ
  // in Post: the direct one is expected as Read-data at its probe, the other as Write-data.
  sandbox.Configure(
      BrokerXml(broker.port()) + kTopics +
      "<Commands MaxPayload=\"16\">"
      "<Command Target=\"probe\" Kinds=\"0x008\" Class=\"0x300\"/>"
      "<Command Target=\"reader\" Post=\"direct\" Kinds=\"0x010\" "
      "Class=\"0x400\"/></Commands>");
  // The mask number is one more than the bit of the kind: 0x008 is bit 3 and takes mask 4, and
  // 0x010 is bit 4 and takes mask 5. Kind and class must agree with the Command elements above, or
  // the probe hears nothing.
  sandbox.AddProbe("c.so", "id 0x00310000\nevents 1\nmask 4 0x300\n");
  sandbox.AddProbe("r.so", "id 0x00320000\nreader 1\nmask 5 0x400\n");
  CoreProcess core(sandbox, {.terminal = true});
  // The commands below are not retained, so any sent before the bridge has subscribed would be
  // lost without a trace.
  ASSERT_TRUE(core.WaitForOutput(
      "mqtt-bridge: taking commands under vz/rec-1/command", kLongWait))
      << core.Output();
  client.Publish("vz/rec-1/command/probe", "start recording");
  client.Publish("vz/rec-1/command/reader", "ptz left");
  client.Publish("vz/rec-1/command/other", "not a command");
  // 16 characters and then 3 more make the 19 bytes that the refusal line must quote.
  client.Publish("vz/rec-1/command/probe", "0123456789abcdefXYZ");
  const std::string cLog = sandbox.pluginsDir() + "/c.so.log";
  const std::string rLog = sandbox.pluginsDir() + "/r.so.log";
  EXPECT_TRUE(WaitForFileText(cLog, "Write-data " + HexOf("start recording"),
                              kLongWait));
  EXPECT_TRUE(
      WaitForFileText(rLog, "Read-data " + HexOf("ptz left"), kLongWait));
  // This command was sent last, so waiting for its refusal gives the earlier ones time to be
  // handled before the core stops and the logs are searched.
  EXPECT_TRUE(core.WaitForOutput(
      "refused a command on vz/rec-1/command/probe: 19 bytes, "
      "more than the 16 of Commands MaxPayload",
      kLongWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);

  const std::string output = core.Output();
  EXPECT_NE(
      output.find(
          "refused a command on vz/rec-1/command/probe: a retained message"),
      std::string::npos)
      << output;
  for (const std::string& log : {cLog, rLog}) {
    const std::string text = sandbox.ReadFile(log);
    for (const char* refused :
         {"stale", "not a command", "0123456789abcdefXYZ"}) {
      // The probes log payloads in hexadecimal, as the waits above show. A search for the plain
      // text would find nothing even if a refused command had got through.
      EXPECT_EQ(text.find(HexOf(refused)), std::string::npos) << refused;
    }
  }
  // The bridge does not publish the events it posted for the broker.
  for (const Message& m : client.Messages()) {
    // The kind is the last level of an event's topic, so this finds a published 0x008 event
    // whatever level stands before it.
    EXPECT_EQ(m.topic.find("/0x008"), std::string::npos) << m.topic;
  }
}

// File names are the operator's, not the bridge's: each plugin's events still
// arrive, under a level that names it and that the broker takes.
TEST(MqttBridge, PluginsOfAnyFileNamePublishUnderValidTopics) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  Subscriber subscriber(broker.port(), "vz/#");
  sandbox.Configure(BrokerXml(broker.port()) + kTopics +
                    "<Publish LogLevel=\"none\">" + kBeatEvents + "</Publish>");
  // Each name strains a different rule: & and the quote are special in XML, the byte ff is not
  // valid UTF-8, and + is a wildcard that MQTT forbids in the topic of a published message.
  const struct {
    const char* file;
    const char* id;
  } kProbes[] = {{"a&b\"c.so", "0x00360000"},
                 {"v\xff.so", "0x00370000"},
                 {"Up+Down.so", "0x00380000"}};
  for (const auto& probe : kProbes) {
    // The payload carries the probe's identifier, so an event can be traced to its probe without
    // trusting the topic, which is the very thing under test.
    sandbox.AddProbe(probe.file, std::string("id ") + probe.id +
                                     "\non Open post 0x004 0x100 from " +
                                     probe.id + "\n");
  }
  CoreProcess core(sandbox, {.terminal = true});
  // The topic of each probe's event, by the identifier its payload names.
  auto topicOf = [](const std::vector<Message>& messages,
                    const std::string& id) {
    for (const Message& m : messages) {
      if (JsonField(m.payload, "payload") == "from " + id) return m.topic;
    }
    // Empty means the event has not arrived yet; the wait below polls on that.
    return std::string();
  };
  ASSERT_TRUE(subscriber.WaitFor(
      [&](const std::vector<Message>& messages) {
        for (const auto& probe : kProbes) {
          if (topicOf(messages, probe.id).empty()) return false;
        }
        return true;
      },
      kLongWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  const std::vector<Message> messages = subscriber.Messages();
  EXPECT_EQ(topicOf(messages, "0x00360000"), "vz/rec-1/a&b\"c/0x004");
  // The plus becomes its percent code and the letters of the name become lower case, while the B
  // of %2B stays upper case: Up+Down gives up%2Bdown.
  EXPECT_EQ(topicOf(messages, "0x00380000"), "vz/rec-1/up%2Bdown/0x004");
  // However the report spells a name that is not UTF-8, it is the plugin's
  // name and not its number.
  const std::string invalid = topicOf(messages, "0x00370000");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text after the v is left open on purpose.
  EXPECT_EQ(invalid.rfind("vz/rec-1/v", 0), 0u) << invalid;
  EXPECT_EQ(invalid.find("0x0037"), std::string::npos) << invalid;
  EXPECT_NE(core.Output().find(" events published, 0 dropped"),
            std::string::npos)
      << core.Output();
}

// A broker that floods a command the core refuses fills no log: one line,
// and the close counts the rest.
TEST(MqttBridge, TheCoresRefusalsOfAFloodAreOneLineAndACount) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  Subscriber client(broker.port(), "vz/rec-1/nothing");
  // A gated event from a source that never admitted itself: refused. The
  // flood is within the bridge's own command rate.
  sandbox.Configure(
      BrokerXml(broker.port()) + kTopics +
      "<Commands Rate=\"100\"><Command Target=\"gate\" Kinds=\"0x001\" "
      "Class=\"0x01000000\"/><Command Target=\"probe\" Kinds=\"0x008\" "
      "Class=\"0x300\"/></Commands>");
  // This probe is the marker: it takes the one command that is accepted, which tells the test when
  // the flood has been dealt with.
  sandbox.AddProbe("c.so", "id 0x00310000\nevents 1\nmask 4 0x300\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(core.WaitForOutput(
      "mqtt-bridge: taking commands under vz/rec-1/command", kLongWait))
      << core.Output();
  // Of these 40 refusals, the first is logged when it happens and the other 39 are only counted,
  // which gives the numbers checked below.
  for (int i = 0; i < 40; ++i) client.Publish("vz/rec-1/command/gate", "x");
  // From the same client at the same QoS: it comes after the flood.
  client.Publish("vz/rec-1/command/probe", "after");
  EXPECT_TRUE(WaitForFileText(sandbox.pluginsDir() + "/c.so.log",
                              "Write-data " + HexOf("after"), kLongWait));
  ASSERT_EQ(core.Stop(kLongWait), 0);
  const std::string output = core.Output();
  // Two lines in all: the first refusal and the count at the close. The next two checks pin each
  // one's wording, and neither pattern can match the other's line.
  EXPECT_EQ(LinesWith(output, "the core refused").size(), 2u) << output;
  EXPECT_EQ(LinesWith(output,
                      "mqtt-bridge: the core refused the command on "
                      "vz/rec-1/command/gate as an event: result ")
                .size(),
            1u)
      << output;
  EXPECT_NE(output.find("mqtt-bridge: the core refused 39 more commands since "
                        "the last such line, the last on "
                        "vz/rec-1/command/gate as an event: result "),
            std::string::npos)
      << output;
}

// The same broker is tried with a wrong and then a right password file. Only the file differs
// between the two runs, so the refusal can only come from the password.
TEST(MqttBridge, AWrongPasswordGivesAClearLineAndNoSecret) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir,
                {.user = "recorder", .password = "right-horse"});
  const std::string wrong = sandbox.Secret("wrong.pw", "wrong-battery\n");
  sandbox.Configure(BrokerXml(broker.port()) + kTopics +
                    "<Login User=\"recorder\" PasswordFile=\"" + wrong +
                    "\"/>");
  {
    // The block ends this core before the configuration is rewritten and a second core starts in
    // the same sandbox.
    CoreProcess core(sandbox, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput(
        "mqtt-bridge: cannot connect to the broker at 127.0.0.1:" +
            std::to_string(broker.port()) +
            ": the broker refused the connection: ",
        kLongWait))
        << core.Output();
    EXPECT_TRUE(core.WaitForOutput(
        "(Login User and PasswordFile in mqtt-bridge.xml)", kStepWait));
    SleepMs(1500);  // several retries: still one line
    ASSERT_EQ(core.Stop(kLongWait), 0);
    const std::string output = core.Output();
    // Counted after the retries, so a line for each attempt would show up here as more than one.
    EXPECT_EQ(LinesWith(output, "refused the connection").size(), 1u) << output;
    EXPECT_EQ(output.find("wrong-battery"), std::string::npos);
  }
  // The file ends in a newline that the broker's password lacks, so the login succeeds only if the
  // bridge leaves the line end out.
  const std::string right = sandbox.Secret("right.pw", "right-horse\n");
  sandbox.Configure(BrokerXml(broker.port()) + kTopics +
                    "<Login User=\"recorder\" PasswordFile=\"" + right +
                    "\"/>");
  CoreProcess core(sandbox, {.terminal = true});
  EXPECT_TRUE(
      core.WaitForOutput("mqtt-bridge: connected to the broker", kLongWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  EXPECT_EQ(core.Output().find("right-horse"), std::string::npos);
}

TEST(MqttBridge, TlsWithATestCa) {
  BridgeSandbox sandbox;
  TestCa ca(sandbox.brokerDir);
  Broker broker(sandbox.brokerDir, {.ca = &ca});
  // The subscriber uses the plain listener, so TLS is exercised only between the bridge and the
  // broker.
  Subscriber subscriber(broker.port(), "vz/#");
  const std::string tls = "<Tls CaFile=\"" + ca.ca + "\" CertFile=\"" +
                          ca.clientCert + "\" KeyFile=\"" + ca.clientKey +
                          "\"/>";
  // The host is given as localhost, one of the names in the server certificate made by TestCa.
  sandbox.Configure(BrokerXml(broker.tlsPort(), "", "localhost") + tls +
                    kTopics);
  sandbox.AddProbe("t.so", "id 0x00350000\non Open log 50 over tls\n");
  {
    CoreProcess core(sandbox, {.terminal = true});
    EXPECT_TRUE(subscriber.WaitFor(
        [](const std::vector<Message>& messages) {
          for (const Message& m : messages) {
            if (m.topic == "vz/rec-1/t/log" &&
                JsonField(m.payload, "payload") == "over tls") {
              return true;
            }
          }
          return false;
        },
        kLongWait))
        << core.Output();
    ASSERT_EQ(core.Stop(kLongWait), 0);
  }
  // Another CA does not vouch for the broker: a clear line, no connection.
  const std::string otherDir = sandbox.root() + "/other-ca";
  // TestCa uses fixed file names, so a second one in the broker's directory would overwrite the
  // files of the first.
  std::filesystem::create_directory(otherDir);
  TestCa other(otherDir);
  // Only CaFile changes. The client certificate is still one the broker accepts, so the failure
  // has to come from the bridge's own check of the broker's certificate.
  sandbox.Configure(BrokerXml(broker.tlsPort(), "", "localhost") +
                    "<Tls CaFile=\"" + other.ca + "\" CertFile=\"" +
                    ca.clientCert + "\" KeyFile=\"" + ca.clientKey + "\"/>" +
                    kTopics);
  CoreProcess core(sandbox, {.terminal = true});
  EXPECT_TRUE(core.WaitForOutput(
      "mqtt-bridge: cannot connect to the broker at localhost:" +
          std::to_string(broker.tlsPort()),
      kLongWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  EXPECT_EQ(core.Output().find("mqtt-bridge: connected"), std::string::npos);
}

// The rule under test is a balance: events received plus events counted as dropped equal events
// posted, across an outage long enough to overflow the queue.
TEST(MqttBridge, ABrokerRestartLosesNothingSilently) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir, {.persistent = true});
  // A broker ties a kept session to the client identifier, so the subscriber needs a fixed one to
  // be recognised after the restart.
  Subscriber subscriber(broker.port(), "vz/rec-1/f/#", "vztest-restart", true);
  sandbox.Configure(BrokerXml(broker.port()) + kTopics +
                    "<Publish QoS=\"1\" LogLevel=\"none\" QueueLimit=\"50\" "
                    "ReportInterval=\"1\" FlushTimeout=\"5000\">"
                    "<Event Kinds=\"0x004\" Class=\"0x100\"/></Publish>");
  // The worker numbers its posts from 1 and never waits for the bridge, so the two seconds without
  // a broker bring far more than the 50 events the queue holds.
  sandbox.AddProbe("f.so",
                   "id 0x00330000\nquiet 1\nworker 1\n"
                   "on Loop post seq=1 0x004 0x100\non Loop sleep 2\n");
  CoreProcess core(sandbox, {.terminal = true});
  // Events must be flowing before the broker stops, otherwise the test would show a late first
  // connection and not a lost one.
  ASSERT_TRUE(subscriber.WaitForCount(100, kLongWait)) << core.Output();
  broker.Stop();
  SleepMs(2000);
  const long before = ProbeSeqs(subscriber.Messages()).size();
  broker.Start();
  ASSERT_TRUE(subscriber.WaitFor(
      [before](const std::vector<Message>& m) {
        // 200 more is four times the queue limit, so the backlog from the outage cannot satisfy it
        // alone: new events must be flowing too.
        return ProbeSeqs(m).size() > static_cast<std::size_t>(before) + 200;
      },
      kLongWait))
      << core.Output();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  const std::string output = core.Output();
  EXPECT_NE(output.find("mqtt-bridge: lost the connection to the broker"),
            std::string::npos);
  EXPECT_NE(output.find("mqtt-bridge: connected to the broker at 127.0.0.1:" +
                        std::to_string(broker.port()) + " after "),
            std::string::npos);
  EXPECT_NE(output.find(" events in the last 1 s (queue full"),
            std::string::npos)
      << output;

  const long posted = CountOf(ProbeLog(sandbox, "f.so"), "seq-posted");
  const Totals totals = ClosingTotals(output);
  ASSERT_GT(posted, 0);
  ASSERT_GT(totals.dropped, 0) << output;
  // Every event the probe posted reached the subscriber or was counted.
  EXPECT_TRUE(subscriber.WaitFor(
      [&](const std::vector<Message>& m) {
        // The core is already down, but the broker may still be passing its last messages to the
        // subscriber, so the total is waited for before it is compared exactly.
        return long(ProbeSeqs(m).size()) + totals.dropped >= posted;
      },
      kLongWait));
  // QoS 1 may deliver a message twice. The set counts each number once, so a repeat cannot hide a
  // loss.
  const std::set<long> seqs = ProbeSeqs(subscriber.Messages());
  EXPECT_EQ(long(seqs.size()) + totals.dropped, posted)
      << seqs.size() << " received, " << totals.dropped << " dropped";
  // Numbers start at 1, so the highest one equals the count posted. The final event arriving shows
  // that the close emptied the queue and did not cut off its tail.
  EXPECT_EQ(*seqs.rbegin(), posted);
}

// The broker is frozen, not stopped: its connection stays open while nothing is read. The test
// then checks the bus, the memory, the length of the close and the final counts, with the broker
// frozen to the end.
TEST(MqttBridge, ABrokerThatStopsReadingHoldsUpNeitherTheBusNorTheClose) {
  BridgeSandbox sandbox;
  Broker broker(sandbox.brokerDir);
  sandbox.Configure(
      BrokerXml(broker.port()) + kTopics +
      "<Publish LogLevel=\"none\" QueueLimit=\"500\" ReportInterval=\"1\" "
      "FlushTimeout=\"1000\"><Event Kinds=\"0x004\" Class=\"0x100\"/>"
      "</Publish>");
  // Large payloads fill the socket buffers quickly, so the bridge's own queue starts to fill early
  // in the pause.
  const std::string text(900, 'v');
  // Posts a flood and hears it back: its Write count is the bus's flow.
  sandbox.AddProbe("s.so",
                   "id 0x00340000\nquiet 1\nworker 1\nevents 1\nmask 3 0x100\n"
                   "on Loop repeat 50 post 0x004 0x100 " +
                       text +
                       "\n"
                       "on Loop sleep 1\n");
  CoreProcess core(sandbox, {.terminal = true});
  ASSERT_TRUE(
      core.WaitForOutput("mqtt-bridge: connected to the broker", kLongWait))
      << core.Output();
  // Taken once connected, so that start-up memory does not count as growth.
  const long baseline = ResidentKib(core.pid());
  broker.Pause();
  long peak = baseline;
  for (int i = 0; i < 30; ++i) {
    SleepMs(100);
    // The highest of 30 samples over about three seconds; one reading at the end could miss a peak
    // that had already been freed.
    peak = std::max(peak, ResidentKib(core.pid()));
  }
  EXPECT_TRUE(
      core.WaitForOutput(" events in the last 1 s (queue full", kStepWait));
  const int64_t stopAt = MonotonicNs();
  ASSERT_EQ(core.Stop(kLongWait), 0);
  const double stopSeconds = (MonotonicNs() - stopAt) / 1e9;
  // The flush may take the 1000 ms of FlushTimeout and the rest of the core needs time as well; 8
  // s leaves room for slow machines yet still catches a close that waits for the broker.
  EXPECT_LT(stopSeconds, 8.0) << "the close waited on the broker";
  const std::string output = core.Output();
  EXPECT_NE(
      output.find("events were not delivered to the broker at 127.0.0.1:" +
                  std::to_string(broker.port()) + " within the 1000 ms"),
      std::string::npos)
      << output;

  const std::vector<std::string> log = ProbeLog(sandbox, "s.so");
  const long posted = CountOf(log, "post.0");
  EXPECT_GT(posted, 2000);
  // Every post went through the bus to its subscriber while the broker slept.
  EXPECT_EQ(CountOf(log, "Write.0x4"), posted);
  const Totals totals = ClosingTotals(output);
  // The bridge must account for each post even though the broker never woke up: what it did not
  // count as published it has to count as dropped.
  EXPECT_EQ(totals.published + totals.dropped, posted) << output;
  // The socket took what it could before the broker's buffers filled; the
  // queue then overflowed, and said so.
  EXPECT_GT(totals.dropped, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The queue is bounded: far less than what went through it stayed.
  EXPECT_LT(peak - baseline, 64 * 1024) << posted << " events of 900 bytes";
#endif
}

}  // namespace
}  // namespace vz::vztest

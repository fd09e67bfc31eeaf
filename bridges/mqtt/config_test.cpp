/*
 * Tests the settings reader through its two entry points, LoadBridgeConfig and ParseBridgeConfig.
 * Good input is checked field by field, and bad input by the text of its error, because that line
 * is what tells a user which field to mend. Many cases pass XML text straight to the parser; the
 * ConfigFiles fixture makes a temporary directory for those that depend on file modes or file
 * types. ASSERT guards the steps that later lines build on, such as a vector's size before it is
 * indexed.
 */
#include "config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vzmqtt {
namespace {

TEST(BridgeConfig, MissingFileGivesTheDefaults) {
  // The directory is missing too, which lstat also reports as ENOENT, so this takes the
  // missing-file path and still comes back with `ok` set.
  ConfigResult result =
      LoadBridgeConfig("/nonexistent/mqtt-bridge.xml", "rec-1");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(result.missing);
  EXPECT_EQ(result.config.brokerHost, "localhost");
  EXPECT_EQ(result.config.port, 1883);
  EXPECT_EQ(result.config.clientId, "");  // made at Open
  EXPECT_FALSE(result.config.mqtt5);
  EXPECT_TRUE(result.config.cleanSession);
  // The default prefix joined with the host name passed in above, which shows that a missing file
  // still gets its derived topic.
  EXPECT_EQ(result.config.commandTopic, "vuzozor/rec-1/command");
  EXPECT_TRUE(result.config.commands.empty());
  EXPECT_FALSE(result.config.tls());
  ASSERT_EQ(result.config.events.size(), 1u);
  EXPECT_EQ(result.config.events[0].eventClass, 0x01000010u);
}

TEST(BridgeConfig, ReadsEveryPart) {
  // The values checked below differ from the defaults, so a field that is not read makes the test
  // fail. The host name "host" must lose to the Host attribute of Topics.
  ConfigResult result = ParseBridgeConfig(R"(<MqttBridge>
      <Broker Host="broker.site" Port="8883" ClientId="rec" KeepAlive="10"
              Protocol="5" CleanSession="0"/>
      <Topics Prefix="site/a" Host="rec-9"/>
      <Publish QoS="1" LogLevel="none" QueueLimit="5" FlushTimeout="100">
        <Event Kinds="0x00C"/><Event Kinds="0x400" Class="0x100"/>
      </Publish>
      <Commands QoS="0">
        <Command Target="ptz" Post="direct" Kinds="0x004" Class="0x200"/>
      </Commands></MqttBridge>)",
                                          "host");
  ASSERT_TRUE(result.ok) << result.error;
  const BridgeConfig& c = result.config;
  EXPECT_EQ(c.brokerHost, "broker.site");
  EXPECT_EQ(c.port, 8883);
  EXPECT_EQ(c.clientId, "rec");
  EXPECT_TRUE(c.mqtt5);
  EXPECT_FALSE(c.cleanSession);
  EXPECT_EQ(c.qos, 1);
  EXPECT_FALSE(c.publishLogs);
  EXPECT_EQ(c.queueLimit, 5u);
  // Two and not three: the listed events have replaced the default selector.
  ASSERT_EQ(c.events.size(), 2u);
  // The first Event has no Class and so matches any; the second names one and matches only that.
  EXPECT_TRUE(c.events[0].anyClass);
  EXPECT_FALSE(c.events[1].anyClass);
  ASSERT_EQ(c.commands.size(), 1u);
  // Covers the whole chain: prefix "site/a", host "rec-9", the fixed level "command", then the
  // target.
  EXPECT_EQ(c.commands[0].topic, "site/a/rec-9/command/ptz");
  EXPECT_TRUE(c.commands[0].direct);
}

// Each bad file names the file and the field.
// The example file that is installed beside the sources gives the defaults.
TEST(BridgeConfig, TheExampleFileReadsAsTheDefaults) {
  const ConfigResult example = LoadBridgeConfig(VZ_BRIDGE_EXAMPLE, "h");
  ASSERT_TRUE(example.ok) << example.error;
  // The defaults come from an empty root and not from a bare BridgeConfig, so both sides have gone
  // through the same parser. When one of the defaults compared below changes, the example file has
  // to change with it.
  const ConfigResult defaults = ParseBridgeConfig("<MqttBridge/>", "h");
  const BridgeConfig& e = example.config;
  const BridgeConfig& d = defaults.config;
  EXPECT_EQ(e.port, d.port);
  EXPECT_EQ(e.mqtt5, d.mqtt5);
  EXPECT_EQ(e.publishStats, d.publishStats);
  EXPECT_EQ(e.commandRate, d.commandRate);
  EXPECT_EQ(e.queueLimit, d.queueLimit);
  ASSERT_EQ(e.events.size(), 1u);
  EXPECT_EQ(e.events[0].eventClass, d.events[0].eventClass);
  EXPECT_FALSE(e.events[0].retain);
  EXPECT_TRUE(e.commands.empty());
}

TEST(BridgeConfig, BadFilesNameTheField) {
  // `error` is a part of the expected line, not all of it: some rows give the full reason, others
  // just the element and attribute. Rows can also depend on the order of checks: the Login row
  // without a User names a password file "x", but the missing User is reported before that file is
  // looked at.
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"<MqttBridge><Broker Port=\"abc\"/></MqttBridge>",
       "mqtt-bridge.xml: Broker Port: \"abc\" is not a number from 1 to 65535"},
      {"<MqttBridge><Broker Port=\"70000\"/></MqttBridge>", "Broker Port"},
      {"<MqttBridge><Broker Port=\"-1\"/></MqttBridge>", "Broker Port"},
      {"<MqttBridge><Broker Pot=\"1\"/></MqttBridge>",
       "Broker Pot: unknown attribute"},
      {"<MqttBridge><Broker Protocol=\"3\"/></MqttBridge>",
       "Broker Protocol: \"3\" is neither 3.1.1 nor 5"},
      {"<MqttBridge><Broker CleanSession=\"yes\"/></MqttBridge>",
       "Broker CleanSession"},
      {"<MqttBridge><Broker KeepAlive=\"1\"/></MqttBridge>",
       "Broker KeepAlive"},
      {"<MqttBridge><Brokr/></MqttBridge>", "Brokr: unknown element"},
      {"<Bridge/>", "the root element must be MqttBridge"},
      {"<MqttBridge><Publish QoS=\"2\"/></MqttBridge>", "Publish QoS"},
      {"<MqttBridge><Publish><Event Kinds=\"0x200\"/></Publish></MqttBridge>",
       "Event Kinds: must hold only the event kind bits"},
      {"<MqttBridge><Publish><Event/></Publish></MqttBridge>",
       "Event Kinds: missing"},
      {"<MqttBridge><Topics Prefix=\"a/#\"/></MqttBridge>", "Topics Prefix"},
      {"<MqttBridge><Topics Prefix=\"$SYS\"/></MqttBridge>", "Topics Prefix"},
      {"<MqttBridge><Topics Host=\"a/b\"/></MqttBridge>", "Topics Host"},
      {"<MqttBridge><Tls CaFile=\"/nonexistent.crt\"/></MqttBridge>",
       "Tls CaFile: /nonexistent.crt: No such file or directory"},
      {"<MqttBridge><Tls CaFile=\"/\"/></MqttBridge>",
       "Tls CaFile: /: not a regular file"},
      {"<MqttBridge><Login PasswordFile=\"x\"/></MqttBridge>",
       "Login User: missing"},
      {"<MqttBridge><Login User=\"u\" "
       "PasswordFile=\"/nonexistent\"/></MqttBridge>",
       "Login PasswordFile: /nonexistent: No such file or directory"},
      {"<MqttBridge><Commands><Command Target=\"a/b\" "
       "Kinds=\"4\"/></Commands></MqttBridge>",
       "Command Target"},
      {"<MqttBridge><Commands><Command Target=\"a\" Post=\"send\" "
       "Kinds=\"4\"/></Commands></MqttBridge>",
       "Command Post"},
      {"<MqttBridge><Commands><Command Target=\"a\" "
       "Kinds=\"0x2000\"/></Commands></MqttBridge>",
       "Command Kinds"},
      {"<MqttBridge><Commands><Command Target=\"a\" Kinds=\"0x040\" "
       "Class=\"0x01000002\"/></Commands></MqttBridge>",
       "a command cannot be a log line"},
      {"<MqttBridge><Publish><Event Kinds=\"4\" Retain=\"2\"/></Publish>"
       "</MqttBridge>",
       "Event Retain"},
      {"<MqttBridge><Publish><Event Kinds=\"4\" Topic=\"a/+\"/></Publish>"
       "</MqttBridge>",
       "Event Topic: must not hold the wildcards"},
      {"<MqttBridge><Publish><Event Kinds=\"4\" Topic=\"a//b\"/></Publish>"
       "</MqttBridge>",
       "Event Topic: must not start or end with / or hold //"},
      {"<MqttBridge><Publish><Event Kinds=\"4\" Topic=\"command/x\"/>"
       "</Publish></MqttBridge>",
       "Event Topic: \"command\" is a level of the bridge's own topics"},
      {"<MqttBridge><Publish><Event Kinds=\"4\" Topic=\"stats\"/></Publish>"
       "</MqttBridge>",
       "Event Topic: \"stats\" is a level"},
      {"<MqttBridge><Commands Rate=\"0\"/></MqttBridge>", "Commands Rate"},
      {"<MqttBridge><Publish DiscoveryPrefix=\"ha/#\"/></MqttBridge>",
       "Publish DiscoveryPrefix: must not hold the wildcards"},
      {"<MqttBridge><Commands><Command Target=\"a\" Format=\"xml\" "
       "Kinds=\"4\"/></Commands></MqttBridge>",
       "Command Format: \"xml\" is neither raw nor json"},
      {"<MqttBridge><Broker Protocol=\"4\"/></MqttBridge>",
       "Broker Protocol: \"4\" is neither 3.1.1 nor 5"},
      {"<MqttBridge><Broker/><Broker/></MqttBridge>", "Broker: given twice"},
      {"<MqttBridge><Broker Host=\"a\"", "mqtt-bridge.xml: line 1"},
      {"", "document empty"},
  };
  // Each row must fail, hold its expected text, and start with the file name; rfind with position
  // 0 matches at the start only. The row's XML is printed with the first two checks because the
  // loop gives no other hint of which row failed.
  for (const auto& c : kCases) {
    ConfigResult result = ParseBridgeConfig(c.text, "h");
    EXPECT_FALSE(result.ok) << c.text;
    EXPECT_NE(result.error.find(c.error), std::string::npos)
        << c.text << " gave: " << result.error;
    EXPECT_EQ(result.error.rfind("mqtt-bridge.xml: ", 0), 0u) << result.error;
  }
}

TEST(BridgeConfig, DeepNestingIsRefusedBeforeParsing) {
  // 12 bytes of root and 100000 times 3 make 300012 bytes. That is over the file limit, but
  // ParseBridgeConfig does not apply that limit, so the refusal has to come from the nesting
  // check. TinyXML parses nested elements by recursion, and such depth could exhaust the stack.
  std::string text = "<MqttBridge>";
  for (int i = 0; i < 100000; ++i) text += "<a>";
  ConfigResult result = ParseBridgeConfig(text, "h");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("nested more than"), std::string::npos)
      << result.error;
}

// The parser steps over a whole UTF-8 sequence: a file that ends inside one
// must not be read past its end. The library is not instrumented, so only
// valgrind sees such a read (the mqtt_bridge_xml_valgrind test runs this
// one under it); everywhere each must still be refused with its line.
TEST(BridgeConfig, ATextThatEndsInACutSequenceIsReadWithinItsEnd) {
  const std::string declared = "<?xml version=\"1.0\"?>";
  // The heads put the cut sequence in four places: inside a quoted value, in element text, in an
  // unquoted value and in an attribute name.
  const char* kHeads[] = {"<MqttBridge><Broker Host=\"", "<MqttBridge>x",
                          "<MqttBridge><Broker Host=", "<MqttBridge><Broker "};
  for (const char* head : kHeads) {
    // The tails are one byte of four, two of three, one of two and three of four, so each lead
    // byte promises more than the text holds.
    for (const char* tail : {"\xf0", "\xe2\x82", "\xc3", "\xf4\x8f\xbf"}) {
      // Exactly as long as its text, as a file read into a string would be.
      const std::string text = declared + head + tail;
      const ConfigResult result = ParseBridgeConfig(text, "h");
      EXPECT_FALSE(result.ok) << text;
      EXPECT_EQ(result.error.rfind("mqtt-bridge.xml: line ", 0), 0u)
          << result.error;
    }
  }
  // The length is given because the constructor would otherwise stop at the NUL and leave a valid
  // document. It is 13 bytes for "<MqttBridge/>", 1 for the NUL and 11 for "<MqttBridge".
  const ConfigResult nul =
      ParseBridgeConfig(std::string("<MqttBridge/>\0<MqttBridge", 25), "h");
  EXPECT_EQ(nul.error, "mqtt-bridge.xml: file: holds a NUL byte");
}

TEST(BridgeConfig, TopicsAndWideTagsAreRefusedBeforeUse) {
  // a0 to a64 are 65 attributes, one over the limit. Broker knows none of them, so the exact error
  // below also shows that the count is checked before the names are.
  std::string wide = "<MqttBridge><Broker";
  for (int i = 0; i < 65; ++i) wide += " a" + std::to_string(i) + "=\"1\"";
  EXPECT_EQ(ParseBridgeConfig(wide + "/></MqttBridge>", "h").error,
            "mqtt-bridge.xml: file: an element with more than 64 attributes");
  // These are U+0085, DEL and U+FFFF. They are well-formed UTF-8 and not below 0x20, so they get
  // through Text, and the refusal has to come from the topic check. This table is compared as
  // whole lines, unlike the one in BadFilesNameTheField.
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"<MqttBridge><Topics Prefix=\"a\xc2\x85\"/></MqttBridge>",
       "Topics Prefix: holds a character a topic may not hold"},
      {"<MqttBridge><Topics Host=\"h\x7f\"/></MqttBridge>",
       "Topics Host: holds a character a topic may not hold"},
      {"<MqttBridge><Commands><Command Target=\"t\xef\xbf\xbf\" "
       "Kinds=\"4\"/></Commands></MqttBridge>",
       "Command Target: holds a character a topic may not hold"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseBridgeConfig(c.text, "h").error,
              std::string("mqtt-bridge.xml: ") + c.error);
  }
  // A host name that is not a topic level is made one for the default.
  const ConfigResult host = ParseBridgeConfig("<MqttBridge/>", "rec/1+\xff");
  ASSERT_TRUE(host.ok) << host.error;
  // The slash, the plus and the stray byte 0xFF become % and two hex digits; the letters and the
  // digit stay as they are.
  EXPECT_EQ(host.config.topicHost, "rec%2F1%2B%FF");
}

// GoogleTest builds a new fixture object for each test, so the tests do not see one another's
// files.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vzmqttcfg.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the directory with whatever the test left in it, FIFOs included.
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // Returns the full path, ready to be put into an attribute.
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // in place before the mode is set.
    std::ofstream(path) << text;
    // The mode at creation depends on the umask, so it is set outright; the password tests need
    // the exact bits.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(ConfigFiles, PasswordComesFromItsFileAndStaysOutOfErrors) {
  // The second line checks that the password ends at the first newline.
  const std::string secret = Write("pw", "s3cret\nignored\n", 0600);
  ConfigResult result =
      ParseBridgeConfig("<MqttBridge><Login User=\"u\" PasswordFile=\"" +
                            secret + "\"/></MqttBridge>",
                        "h");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.config.password, "s3cret");

  // 0644 lets other users read the file, which is enough for ReadLogin to refuse it.
  const std::string open = Write("open", "s3cret\n", 0644);
  result = ParseBridgeConfig("<MqttBridge><Login User=\"u\" PasswordFile=\"" +
                                 open + "\"/></MqttBridge>",
                             "h");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("readable or writable by every user"),
            std::string::npos)
      << result.error;
  // The mode is checked before the file is read, and the error line carries its path but not its
  // content.
  EXPECT_EQ(result.error.find("s3cret"), std::string::npos);
}

TEST_F(ConfigFiles, DirectoriesAndFifosDoNotLoadOrWait) {
  const std::string fifo = dir_ + "/mqtt-bridge.xml";
  // Nothing ever opens this FIFO for writing, so a blocking open would hang the test here; that
  // the call returns is part of what is tested.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ConfigResult result = LoadBridgeConfig(fifo, "h");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "mqtt-bridge.xml: file: not a regular file");
  // A directory can be opened for reading, so it is the type check on the descriptor that refuses
  // it.
  result = LoadBridgeConfig(dir_, "h");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "mqtt-bridge.xml: file: not a regular file");
  const std::string pwFifo = dir_ + "/pw";
  ASSERT_EQ(mkfifo(pwFifo.c_str(), 0600), 0);
  // ReadLogin refuses this one by its own stat, before the file is opened. The error also holds
  // the temporary path, so the test looks for the reason alone.
  result = ParseBridgeConfig("<MqttBridge><Login User=\"u\" PasswordFile=\"" +
                                 pwFifo + "\"/></MqttBridge>",
                             "h");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("not a regular file"), std::string::npos)
      << result.error;
}

}  // namespace
}  // namespace vzmqtt

/*
 * Checks the wording of the connection reasons by substring, so that libmosquitto's own texts can
 * vary around the parts that matter. One test runs refusal codes of both protocol versions through
 * RefusalReason; the other covers connections that were up and then ended. Both look for the
 * setting named in brackets, and also for text that must not appear.
 */
#include "connection_reason.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace vzmqtt {
namespace {

bool Has(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

TEST(BridgeConnectionReason, RefusalsBlameTheSettingAtFault) {
  const struct {
    bool mqtt5;
    int code;
    // Text the reason must contain. The "Login" check below also reads it to decide whether the
    // login settings may be mentioned.
    const char* names;
  } kCases[] = {
      {false, CONNACK_REFUSED_IDENTIFIER_REJECTED,
       "client identifier \"vz-rec-1\" (Broker ClientId in mqtt-bridge.xml)"},
      {true, MQTT_RC_CLIENTID_NOT_VALID,
       "client identifier \"vz-rec-1\" (Broker ClientId in mqtt-bridge.xml)"},
      {false, CONNACK_REFUSED_BAD_USERNAME_PASSWORD,
       "(Login User and PasswordFile in mqtt-bridge.xml)"},
      {false, CONNACK_REFUSED_NOT_AUTHORIZED, "(Login User and PasswordFile"},
      {true, MQTT_RC_BAD_USERNAME_OR_PASSWORD, "(Login User and PasswordFile"},
      {true, MQTT_RC_NOT_AUTHORIZED, "(Login User and PasswordFile"},
      {true, MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION, "(Broker Protocol in"},
      // A 3.1.1 broker answers a v5 client in its own codes.
      {true, CONNACK_REFUSED_PROTOCOL_VERSION, "(Broker Protocol in"},
      {false, CONNACK_REFUSED_SERVER_UNAVAILABLE, "unavailable"},
  };
  for (const auto& c : kCases) {
    // The 30 is the keep-alive, which a refusal does not mention.
    const std::string why = RefusalReason({c.mqtt5, 30, "vz-rec-1"}, c.code);
    EXPECT_TRUE(Has(why, "the broker refused the connection: ")) << why;
    EXPECT_TRUE(Has(why, c.names)) << c.code << ": " << why;
    // The identifier is blamed for its own refusal only.
    const bool aboutId = c.code == CONNACK_REFUSED_IDENTIFIER_REJECTED ||
                         c.code == MQTT_RC_CLIENTID_NOT_VALID;
    // Comparing for equality checks both directions: a refused identifier must name ClientId, and
    // a refusal for another cause must not.
    EXPECT_EQ(Has(why, "ClientId"), aboutId) << why;
    EXPECT_EQ(Has(why, "Login"), !aboutId && Has(c.names, "Login")) << why;
  }
}

TEST(BridgeConnectionReason, LossesNameTheKeepAliveAndTheTakeover) {
  // The keep-alive of 7 has to turn up in the text below, which shows that the number comes from
  // the facts.
  const ConnectionFacts v5{true, 7, "vz-rec-1"};
  EXPECT_TRUE(Has(LossReason(v5, MOSQ_ERR_KEEPALIVE, ""),
                  "no answer from the broker within the keep-alive of 7 s "
                  "(Broker KeepAlive in mqtt-bridge.xml)"));
  const std::string taken =
      BrokerDisconnectReason(v5, MQTT_RC_SESSION_TAKEN_OVER);
  EXPECT_TRUE(Has(taken,
                  "another client connected with the client "
                  "identifier \"vz-rec-1\""))
      << taken;
  EXPECT_TRUE(Has(taken, "(Broker ClientId in mqtt-bridge.xml)")) << taken;
  // A reason code without wording of its own falls through to libmosquitto's text behind the fixed
  // opening.
  EXPECT_TRUE(Has(BrokerDisconnectReason(v5, MQTT_RC_SERVER_SHUTTING_DOWN),
                  "the broker ended the connection: "));
  EXPECT_TRUE(Has(InferredTakeover(v5), "probably another client"));
  // Neither generic phrase may leak through from mosquitto_strerror: these endings have wording of
  // their own in LossReason and BrokerDisconnectReason.
  for (const std::string& text :
       {LossReason(v5, MOSQ_ERR_KEEPALIVE, ""),
        LossReason(v5, MOSQ_ERR_CONN_LOST, ""), taken}) {
    EXPECT_FALSE(Has(text, "Unknown error")) << text;
    EXPECT_FALSE(Has(text, "The connection was lost")) << text;
  }
  // The codes are 0x8E, 19 and 7, so they fall on both sides of the 0x80 bound.
  EXPECT_TRUE(IsBrokerReason(MQTT_RC_SESSION_TAKEN_OVER));
  EXPECT_FALSE(IsBrokerReason(MOSQ_ERR_KEEPALIVE));
  EXPECT_FALSE(IsBrokerReason(MOSQ_ERR_CONN_LOST));
}

}  // namespace
}  // namespace vzmqtt

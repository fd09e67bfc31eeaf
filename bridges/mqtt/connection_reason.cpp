/*
 * Puts into words why the broker refused or dropped the bridge, using only ConnectionFacts and a
 * code, with no state kept between calls. RefusalReason reads the code of a CONNACK. For a
 * connection that was up, IsBrokerReason tells whether a code belongs to BrokerDisconnectReason or
 * to LossReason. Where a setting is the likely cause, In() adds its name and the configuration
 * file's.
 */
#include "connection_reason.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "config.h"

namespace vzmqtt {

namespace {

std::string In(const std::string& fields) {
  return " (" + fields + " in " + std::string(kConfigFile) + ")";
}

std::string OwnIdentifier(const ConnectionFacts& facts) {
  return "another client connected with the client identifier \"" +
         facts.clientId +
         "\" and the broker ended this connection; each server needs an "
         "identifier of its own" +
         In("Broker ClientId");
}

}  // namespace

std::string RefusalReason(const ConnectionFacts& facts, int code) {
  std::string why = "the broker refused the connection: ";
  // A broker that does not speak MQTT 5 answers in 3.1.1's codes.
  const bool v5 = facts.mqtt5 && code >= 0x80;
  // With mqtt5 set, code 1 is below 0x80, so v5 is false and the 3.1.1 text and constants apply;
  // 0x85 takes the MQTT 5 side here and in each test below.
  why += v5 ? mosquitto_reason_string(code) : mosquitto_connack_string(code);
  if (v5 ? code == MQTT_RC_CLIENTID_NOT_VALID
         : code == CONNACK_REFUSED_IDENTIFIER_REJECTED) {
    return why + ": it does not take the client identifier \"" +
           facts.clientId + "\"" + In("Broker ClientId");
  }
  if (v5 ? code == MQTT_RC_BAD_USERNAME_OR_PASSWORD ||
               code == MQTT_RC_NOT_AUTHORIZED
         : code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD ||
               code == CONNACK_REFUSED_NOT_AUTHORIZED) {
    return why + In("Login User and PasswordFile");
  }
  if (v5 ? code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION
         : code == CONNACK_REFUSED_PROTOCOL_VERSION) {
    return why + In("Broker Protocol");
  }
  return why;
}

// An MQTT 5 reason code is one byte and reports a failure from 0x80 up. libmosquitto's keep-alive
// (19) and lost-connection (7) errors lie below that.
bool IsBrokerReason(int code) { return code >= 0x80 && code <= 0xFF; }

std::string BrokerDisconnectReason(const ConnectionFacts& facts, int code) {
  if (code == MQTT_RC_SESSION_TAKEN_OVER) return OwnIdentifier(facts);
  // MQTT lets a client stay silent for one and a half keep-alive periods: a setting of 30 allows
  // 45 s. The text gives the setting, not the product.
  if (code == MQTT_RC_KEEP_ALIVE_TIMEOUT) {
    return "the broker heard nothing within 1.5 times the keep-alive of " +
           std::to_string(facts.keepAliveSeconds) + " s" +
           In("Broker KeepAlive");
  }
  return std::string("the broker ended the connection: ") +
         mosquitto_reason_string(code);
}

std::string LossReason(const ConnectionFacts& facts, int rc,
                       const std::string& detail) {
  switch (rc) {
    case MOSQ_ERR_KEEPALIVE:
      return "no answer from the broker within the keep-alive of " +
             std::to_string(facts.keepAliveSeconds) + " s" +
             In("Broker KeepAlive");
    case MOSQ_ERR_CONN_LOST:
      return "the broker or the network closed the connection";
    case MOSQ_ERR_ERRNO:
      return detail;
    // An empty detail leaves a bare "TLS failed" with no dangling colon.
    case MOSQ_ERR_TLS:
      return "TLS failed" + (detail.empty() ? "" : ": " + detail);
    default:
      return mosquitto_strerror(rc) +
             (detail.empty() ? "" : " (" + detail + ")");
  }
}

// Tests nothing itself: the caller must have seen the pattern, hence the "probably".
std::string InferredTakeover(const ConnectionFacts& facts) {
  return "the broker closes the connection right after each connect: "
         "probably " +
         OwnIdentifier(facts);
}

}  // namespace vzmqtt

// What the bridge says when the broker refuses it or a connection ends:
// the reason in the operator's words, and the setting to look at where one
// is to blame. libmosquitto's own texts name neither a keep-alive that ran
// out nor a session another client took over.
#ifndef VZ_BRIDGES_MQTT_CONNECTION_REASON_H_
#define VZ_BRIDGES_MQTT_CONNECTION_REASON_H_

#include <string>

namespace vzmqtt {

struct ConnectionFacts {
  bool mqtt5 = false;
  int keepAliveSeconds = 0;
  std::string clientId;
};

// A CONNACK that refused the connection: `code` is the MQTT 3.1.1 return
// code or, with mqtt5, the reason code.
std::string RefusalReason(const ConnectionFacts& facts, int code);

// Whether `code`, as libmosquitto's disconnect callback hands it, is an MQTT 5
// reason code of the broker's DISCONNECT rather than one of its own errors.
bool IsBrokerReason(int code);

// A connection that was up and ended by the broker's DISCONNECT with an
// MQTT 5 reason code.
std::string BrokerDisconnectReason(const ConnectionFacts& facts, int code);

// A connection that was up and ended by libmosquitto's error `rc`;
// `detail` is the system's text of MOSQ_ERR_ERRNO, else what libmosquitto
// logged of it, if anything.
std::string LossReason(const ConnectionFacts& facts, int rc,
                       const std::string& detail);

// MQTT 3.1.1 says nothing when a broker ends a connection because another
// client connected with the same identifier, and some brokers say nothing
// over MQTT 5 either: the socket just closes. Said when that keeps
// happening right after each connection is made.
std::string InferredTakeover(const ConnectionFacts& facts);

}  // namespace vzmqtt

#endif  // VZ_BRIDGES_MQTT_CONNECTION_REASON_H_

// A mosquitto broker of the test's own on a free loopback port, with its
// own configuration in a scratch directory; the object stops and kills it,
// and only it. Also a test CA made with openssl, and a password file.
#ifndef VZ_TESTS_MQTT_BROKER_H_
#define VZ_TESTS_MQTT_BROKER_H_

#include <memory>
#include <string>

#include "testing/child_process.h"
#include "testing/loopback_port.h"

namespace vz::vztest {

// A CA and, signed by it, a certificate for localhost and 127.0.0.1 and one
// for a client, in `dir`: ca.crt, server.crt/key, client.crt/key.
struct TestCa {
  explicit TestCa(const std::string& dir);
  std::string ca, serverCert, serverKey, clientCert, clientKey;
};

struct BrokerOptions {
  // Keeps the subscribers' sessions over a restart (persistence).
  bool persistent = false;
  // A TLS listener on tlsPort() besides the plain one, requiring a client
  // certificate of `ca`.
  const TestCa* ca = nullptr;
  // With a user: anonymous clients refused, `user` logs in with `password`.
  std::string user, password;
};

class Broker {
 public:
  Broker(const std::string& dir, BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  // SIGTERM and wait (the broker saves its sessions); then again on the same
  // ports.
  void Stop();
  void Start();
  // SIGSTOP and SIGCONT: a broker that stops reading.
  void Pause();
  void Resume();

 private:
  void Launch();
  std::string dir_;
  BrokerOptions options_;
  int port_ = 0;
  int tlsPort_ = 0;
  bool paused_ = false;
  std::unique_ptr<ChildProcess> child_;
};

// Runs a shell command; true when it exits 0.
bool Shell(const std::string& command);

}  // namespace vz::vztest

#endif  // VZ_TESTS_MQTT_BROKER_H_

/*
 * Runs a private mosquitto process for a test and makes the certificates it may need. The Broker
 * constructor picks ports, writes mosquitto.conf and calls Launch, which returns only once the
 * listeners accept connections. Start launches again from that same file, so ports and logins
 * survive a Stop. Pause and Resume freeze and wake the process, and paused_ tells Stop and the
 * destructor to wake it before ending it. An empty child_ means that no broker is running.
 */
#include "tests/mqtt/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "testing/loopback_port.h"

namespace vz::vztest {

bool Shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// The order matters: the CA comes first because it signs both certificates, and each request must
// exist before it is signed. The chain ends at the first command that fails.
TestCa::TestCa(const std::string& dir)
    : ca(dir + "/ca.crt"),
      serverCert(dir + "/server.crt"),
      serverKey(dir + "/server.key"),
      clientCert(dir + "/client.crt"),
      clientKey(dir + "/client.key") {
  // Each command runs in a shell of its own, so the change of directory has to be repeated. The
  // quoting requires a path without a single quote.
  const std::string cd = "cd '" + dir + "' && ";
  const std::string quiet = " >/dev/null 2>&1";
  // The temporary stream closes at the end of this statement, so the file is complete when openssl
  // reads it as -extfile.
  std::ofstream(dir + "/server.ext")
      << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  if (!Shell(cd +
             "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
             "/CN=vuzozor-test-ca -keyout ca.key -out ca.crt" +
             quiet) ||
      !Shell(cd +
             "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost "
             "-keyout server.key -out server.csr" +
             quiet) ||
      !Shell(cd +
             "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
             "-CAcreateserial -days 2 -extfile server.ext -out server.crt" +
             quiet) ||
      !Shell(cd +
             "openssl req -newkey rsa:2048 -nodes -subj /CN=recorder "
             "-keyout client.key -out client.csr" +
             quiet) ||
      !Shell(cd +
             "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key "
             "-CAcreateserial -days 2 -out client.crt" +
             quiet)) {
    throw std::runtime_error("openssl could not make the test CA in " + dir);
  }
}

Broker::Broker(const std::string& dir, BrokerOptions options)
    : dir_(dir), options_(std::move(options)) {
  // Retried on a clash: the free port may be taken before the broker binds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    // 0 stands for no TLS listener; Launch then skips that check.
    tlsPort_ = options_.ca != nullptr ? FreeLoopbackPort() : 0;
    std::ofstream conf(dir_ + "/mosquitto.conf", std::ios::trunc);
    // With per_listener_settings off, the login rules below apply to the plain and the TLS
    // listener alike.
    conf << "per_listener_settings false\n"
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << "log_type all\n"
         << "pid_file " << dir_ << "/mosquitto.pid\n"
         << "max_queued_messages 100000\n";
    // Run as root, mosquitto would change to its own user, which cannot
    // write in this scratch directory.
    if (geteuid() == 0) conf << "user root\n";
    if (options_.persistent) {
      conf << "persistence true\npersistence_location " << dir_ << "/\n";
    }
    if (options_.user.empty()) {
      conf << "allow_anonymous true\n";
    } else {
      const std::string passwords = dir_ + "/passwords";
      // -c creates the file anew, so a retry does not build on an old one. User and password stand
      // in single quotes and must not contain any.
      if (!Shell("mosquitto_passwd -b -c '" + passwords + "' '" +
                 options_.user + "' '" + options_.password +
                 "' >/dev/null 2>&1")) {
        throw std::runtime_error("mosquitto_passwd failed");
      }
      conf << "allow_anonymous false\npassword_file " << passwords << "\n";
    }
    conf << "listener " << port_ << " 127.0.0.1\n";
    if (options_.ca != nullptr) {
      conf << "listener " << tlsPort_ << " 127.0.0.1\n"
           << "cafile " << options_.ca->ca << "\n"
           << "certfile " << options_.ca->serverCert << "\n"
           << "keyfile " << options_.ca->serverKey << "\n"
           << "require_certificate true\n";
    }
    // Closed before the launch, or mosquitto could read a file still partly in the buffer.
    conf.close();
    try {
      Launch();
      return;
    } catch (const std::exception&) {
      child_.reset();
    }
  }
  throw std::runtime_error("mosquitto did not start; see " + dir_ +
                           "/mosquitto.log");
}

Broker::~Broker() {
  if (child_ == nullptr) return;
  // A stopped process does not act on SIGTERM until it is continued.
  if (paused_) child_->Signal(SIGCONT);
  child_->Stop(kStepWait);
}

void Broker::Launch() {
  LaunchOptions launch;
  launch.binary = "/usr/sbin/mosquitto";
  launch.args = {"-c", dir_ + "/mosquitto.conf"};
  launch.workDir = dir_;
  child_ = std::make_unique<ChildProcess>(launch);
  // Up to 200 checks 25 ms apart, about 5 s. An early exit, for instance on a port already taken,
  // ends the wait at once, and both cases reach the throw below.
  for (int i = 0; i < 200; ++i) {
    if (child_->WaitExit(milliseconds(0)) >= 0) break;
    if (LoopbackAccepts(port_) && (tlsPort_ == 0 || LoopbackAccepts(tlsPort_)))
      return;
    SleepMs(25);
  }
  throw std::runtime_error("mosquitto did not listen on " +
                           std::to_string(port_));
}

void Broker::Stop() {
  if (child_ == nullptr) return;
  if (paused_) Resume();
  child_->Stop(kStepWait);
  child_.reset();
}

// The ports stay as they were because clients already hold them, so a busy port is retried up to
// 40 times and not replaced.
void Broker::Start() {
  for (int attempt = 0; attempt < 40; ++attempt) {
    try {
      Launch();
      return;
    } catch (const std::exception&) {
      child_.reset();
      SleepMs(250);  // the port may linger a moment after the stop
    }
  }
  throw std::runtime_error("mosquitto did not start again on " +
                           std::to_string(port_));
}

void Broker::Pause() {
  // Needs a running broker. The kernel still buffers incoming data for the frozen process, so
  // senders notice only once those buffers are full.
  child_->Signal(SIGSTOP);
  paused_ = true;
}

void Broker::Resume() {
  child_->Signal(SIGCONT);
  paused_ = false;
}

}  // namespace vz::vztest

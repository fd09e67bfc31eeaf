// The plain HTTP GET the exporter's tests read /metrics, /healthz and the
// Prometheus server's API with, on loopback.
#ifndef VZ_TESTS_PROMETHEUS_HTTP_GET_H_
#define VZ_TESTS_PROMETHEUS_HTTP_GET_H_

#include <string>

namespace vz::vztest {

// How long one send or receive may wait: generous, for loaded CI machines.
inline constexpr int kHttpWaitSeconds = 10;

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// A TCP connection to 127.0.0.1:<port> whose sends and receives wait
// kHttpWaitSeconds at most; -1 when it cannot be had.
int ConnectLoopback(int port);

// GET http://127.0.0.1:<port><path>, the whole answer (a chunked one of a
// single chunk unwrapped).
HttpReply HttpGet(int port, const std::string& path);

}  // namespace vz::vztest

#endif  // VZ_TESTS_PROMETHEUS_HTTP_GET_H_

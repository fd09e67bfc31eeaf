// Debian's Prometheus server of the test's own: a generated configuration
// that scrapes one target every second, its storage in a scratch directory,
// its web API on a free loopback port. The object stops it, and only it.
#ifndef VZ_TESTS_PROMETHEUS_PROMETHEUS_SERVER_H_
#define VZ_TESTS_PROMETHEUS_PROMETHEUS_SERVER_H_

#include <memory>
#include <optional>
#include <string>

#include "testing/child_process.h"
#include "tests/prometheus/http_get.h"

namespace vz::vztest {

inline constexpr char kPrometheusBinary[] = "/usr/bin/prometheus";

class PrometheusServer {
 public:
  // Scrapes 127.0.0.1:<targetPort>/metrics as job "vuzozor"; throws when
  // the server does not become ready.
  PrometheusServer(const std::string& dir, int targetPort);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  int port() const { return port_; }
  // The value of the first sample an instant query returns, or none.
  std::optional<double> Query(const std::string& promql) const;
  // The raw answer of an instant query.
  std::string QueryText(const std::string& promql) const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace vz::vztest

#endif  // VZ_TESTS_PROMETHEUS_PROMETHEUS_SERVER_H_

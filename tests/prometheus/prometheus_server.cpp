#include "tests/prometheus/prometheus_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testing/loopback_port.h"
#include "testing/timeouts.h"

namespace vz::vztest {

namespace {

std::string UrlEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

PrometheusServer::PrometheusServer(const std::string& dir, int targetPort)
    : dir_(dir) {
  std::filesystem::create_directories(dir_ + "/data");
  {
    std::ofstream config(dir_ + "/prometheus.yml");
    config << "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "scrape_configs:\n"
              "  - job_name: vuzozor\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:"
           << targetPort << "']\n";
  }
  // Retried on a clash: the free port may be taken before the server binds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    LaunchOptions launch;
    launch.binary = kPrometheusBinary;
    launch.args = {"--config.file=" + dir_ + "/prometheus.yml",
                   "--storage.tsdb.path=" + dir_ + "/data",
                   "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                   "--log.level=warn"};
    launch.workDir = dir_;
    child_ = std::make_unique<ChildProcess>(launch);
    for (int i = 0; i < 1200; ++i) {
      if (child_->WaitExit(milliseconds(0)) >= 0) break;
      if (HttpGet(port_, "/-/ready").status == 200) return;
      SleepMs(25);
    }
    child_.reset();
  }
  throw std::runtime_error("prometheus did not become ready in " + dir_);
}

PrometheusServer::~PrometheusServer() {
  if (child_ != nullptr) child_->Stop(kStepWait);
}

std::string PrometheusServer::QueryText(const std::string& promql) const {
  return HttpGet(port_, "/api/v1/query?query=" + UrlEncoded(promql)).body;
}

std::optional<double> PrometheusServer::Query(const std::string& promql) const {
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":
  // {...},"value":[1790000000.123,"42"]}]}}
  const std::string text = QueryText(promql);
  const std::size_t value = text.find("\"value\":[");
  if (value == std::string::npos) return std::nullopt;
  const std::size_t quote = text.find('"', text.find(',', value));
  if (quote == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + quote + 1, nullptr);
}

}  // namespace vz::vztest

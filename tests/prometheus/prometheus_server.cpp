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

namespace vztest {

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

HttpReply HttpGet(int port, const std::string& path) {
  HttpReply reply;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    return reply;
  }
  std::string all;
  char buffer[8192];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    all.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t end = all.find("\r\n\r\n");
  if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) {
    return reply;
  }
  reply.status = std::atoi(all.c_str() + 9);
  reply.body = all.substr(end + 4);
  // Prometheus' API answers in chunks; its answers here are one chunk.
  if (all.find("Transfer-Encoding: chunked") < end) {
    const std::size_t line = reply.body.find("\r\n");
    if (line != std::string::npos) {
      const std::size_t size = std::strtoul(reply.body.c_str(), nullptr, 16);
      reply.body = reply.body.substr(line + 2, size);
    }
  }
  return reply;
}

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

}  // namespace vztest

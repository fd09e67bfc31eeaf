/*
 * Serves the last accepted statistics document over HTTP, as Prometheus metrics and as a health
 * verdict. Write hands each matching event to Store::Take, which parses it and publishes the
 * figures through a shared pointer; Collect and Health copy what they need under the lock and
 * render or judge after releasing it. The request callback reaches the store through one
 * process-wide pointer, so the order in Open and Close matters: it is set before the server starts
 * and cleared after its threads have ended. Refused documents leave the figures alone and are
 * logged at a limited rate.
 */
#include "exporter.h"

#include <CivetServer.h>
#include <civetweb.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "series.h"

namespace vzprom {

namespace {

// mg_check_feature's bit for listening on IPv6 addresses.
constexpr unsigned kCivetwebIpv6 = 8;

// The store /healthz reads. civetweb hands its request callback no context
// of ours, and a process holds one exporter: set before the server starts,
// cleared once Close has joined its threads.
std::atomic<const Store*> healthStore{nullptr};

// Gives 0 when `to` is not later, as a negative gap cast to unsigned would become huge. Health can
// meet this: its `now` is taken before the lock, and a document may arrive while it waits.
uint64_t MsBetween(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A server thread: answers /healthz, leaves everything else to the server.
int BeginRequest(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  if (request == nullptr || request->local_uri == nullptr ||
      std::strcmp(request->local_uri, "/healthz") != 0) {
    // Zero tells civetweb to handle the request itself, which is how /metrics reaches the
    // Exposer's handler.
    return 0;
  }
  const Store* store = healthStore.load(std::memory_order_acquire);
  Verdict verdict = store != nullptr ? store->Health(Clock::now())
                                     : Verdict{503, "the exporter is stopping"};
  const std::string body = verdict.text + "\n";
  const bool head = request->request_method != nullptr &&
                    std::strcmp(request->request_method, "HEAD") == 0;
  // Content-Length counts the body for HEAD too, though only the headers are sent: a HEAD answered
  // with "ok\n" still says 3.
  mg_printf(connection,
            "HTTP/1.1 %d %s\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: %zu\r\n"
            "Cache-Control: no-store\r\n"
            "Connection: close\r\n\r\n%s",
            verdict.status,
            verdict.status == 200 ? "OK" : "Service Unavailable", body.size(),
            head ? "" : body.c_str());
  // A non-zero value tells civetweb that the request has been answered, with this status.
  return verdict.status;
}

}  // namespace

void Store::Opened(Clock::time_point now, uint64_t startGraceMs) {
  vuzozor::MutexLock lock(mutex_);
  openedAt_ = now;
  startGraceMs_ = startGraceMs;
}

void Store::Stopping() {
  vuzozor::MutexLock lock(mutex_);
  stopping_ = true;
}

bool Store::Take(std::string_view text, Clock::time_point now,
                 std::string* reason) {
  // A new object for each document: a scrape may still be rendering the previous one. Parsing
  // happens outside the lock, so scrapes do not wait for it.
  auto next = std::make_shared<Statistics>();
  if (!ParseStatistics(text, next.get(), reason)) {
    // lastAt_ stays as it was, so a refused document does not count as a sign of life for Health.
    vuzozor::MutexLock lock(mutex_);
    ++refused_;
    return false;
  }
  // Must precede publishing, after which other threads read the object. If 100 is shown and the
  // next document says 40, 100 stays; a later 250 replaces it.
  if (shown_ != nullptr) KeepCountersRising(*shown_, next.get());
  shown_ = next;
  vuzozor::MutexLock lock(mutex_);
  last_ = std::move(next);
  lastAt_ = now;
  ++documents_;
  return true;
}

std::vector<prometheus::MetricFamily> Store::Collect() const {
  Snapshot snapshot;
  {
    vuzozor::MutexLock lock(mutex_);
    // The copied pointer keeps this document alive while Series renders it, even if Take replaces
    // last_ meanwhile.
    snapshot.last = last_;
    snapshot.ageSeconds = double(MsBetween(lastAt_, Clock::now())) / 1e3;
    snapshot.documents = documents_;
    snapshot.documentsRefused = refused_;
  }
  return Series(snapshot);
}

Verdict Store::Health(Clock::time_point now) const {
  HealthState state;
  {
    vuzozor::MutexLock lock(mutex_);
    state.stopping = stopping_;
    state.hasDocument = last_ != nullptr;
    // Before the first document lastAt_ is still the clock's epoch, so this figure means something
    // only when hasDocument is true.
    state.sinceDocumentMs = MsBetween(lastAt_, now);
    state.intervalMs = last_ != nullptr ? last_->intervalMs : 0;
    state.sinceOpenMs = MsBetween(openedAt_, now);
    state.startGraceMs = startGraceMs_;
  }
  return Judge(state);
}

Exporter::Exporter(CoreLink& core) : core_(core) {}

Exporter::~Exporter() {
  // Close has stopped the server, unless the plugin was never opened.
  healthStore.store(nullptr, std::memory_order_release);
}

bool Exporter::Open(const std::string& configPath) {
  const ConfigResult result = LoadExporterConfig(configPath);
  if (!result.ok) {
    core_.Log(50, "prometheus-exporter: " + result.error +
                      "; the exporter stays idle");
    return false;
  }
  const ExporterConfig& config = result.config;
  if (config.address.find(':') != std::string::npos &&
      mg_check_feature(kCivetwebIpv6) == 0) {
    core_.Log(50, "prometheus-exporter: " + std::string(kConfigFile) +
                      ": Listen Address: \"" + config.address +
                      "\": this system's HTTP server (civetweb) is built "
                      "without IPv6; the exporter stays idle");
    return false;
  }
  // Both steps must precede the Exposer, whose threads can answer /healthz as soon as its
  // constructor opens the port.
  store_->Opened(Clock::now(), config.startGraceMs);
  healthStore.store(store_.get(), std::memory_order_release);
  CivetCallbacks callbacks;
  callbacks.begin_request = &BeginRequest;
  std::string failure;
  try {
    // The options are name and value pairs. Keep-alive is off so that an idle client does not hold
    // one of the few server threads.
    exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{
            "listening_ports", config.ListenOn(), "num_threads",
            std::to_string(kServerThreads), "connection_queue",
            std::to_string(kServerQueue), "request_timeout_ms",
            std::to_string(kRequestTimeoutMs), "enable_keep_alive", "no"},
        &callbacks);
    exposer_->RegisterCollectable(store_);
    const std::vector<int> ports = exposer_->GetListeningPorts();
    port_ = ports.empty() ? 0 : ports.front();
  } catch (const std::exception& e) {
    // Also covers a throw after the server was built: its threads are joined here, before
    // healthStore is cleared below.
    exposer_.reset();
    failure = e.what();
    if (failure.empty()) failure = "the server did not start";
  }
  if (exposer_ == nullptr) {
    healthStore.store(nullptr, std::memory_order_release);
    core_.Log(50, "prometheus-exporter: cannot listen on " + config.ListenOn() +
                      ": " + failure + "; the exporter stays idle");
    return false;
  }
  core_.Log(
      25, "prometheus-exporter: " +
              std::string(result.missing ? "no " + std::string(kConfigFile) +
                                               ", defaults: "
                                         : "") +
              "serving http://" + config.ListenOn() + "/metrics and /healthz");
  return true;
}

void Exporter::Close() {
  // Set first, so that a health check answered while the server shuts down already sees it.
  store_->Stopping();
  exposer_.reset();  // joins the server's threads
  healthStore.store(nullptr, std::memory_order_release);
  if (refusedUnlogged_ > 0) {
    core_.Log(50, "prometheus-exporter: " + std::to_string(refusedUnlogged_) +
                      " more statistics documents refused; the last: " +
                      lastRefusal_);
    refusedUnlogged_ = 0;
  }
}

void Exporter::Write(uint32_t kinds, uint32_t eventClass, uint32_t source,
                     const void* data, std::size_t length) {
  if ((kinds & kStatusKind) == 0 || eventClass != kStatisticsClass) return;
  std::string reason;
  // Null data becomes an empty text whatever `length` says.
  const std::string_view text(
      data != nullptr ? static_cast<const char*>(data) : "",
      data != nullptr ? length : 0);
  if (!store_->Take(text, Clock::now(), &reason)) Refused(source, reason);
}

void Exporter::Refused(uint32_t source, const std::string& reason) {
  char module[16];
  std::snprintf(module, sizeof module, "0x%08x", source);
  const Clock::time_point now = Clock::now();
  // Kept even when the line is held back, because Close quotes the last refusal.
  lastRefusal_ = std::string("from module ") + module + ": " + reason;
  // A default time point means nothing has been logged yet, so the first refusal is logged at
  // once. With refusals at 0, 10, 20 and 70 seconds, the first and the last are logged, and the
  // last adds "2 more".
  if (refusalLoggedAt_ != Clock::time_point() &&
      now - refusalLoggedAt_ < kRefusalLogInterval) {
    ++refusedUnlogged_;
    return;
  }
  std::string line =
      "prometheus-exporter: statistics document refused " + lastRefusal_;
  if (refusedUnlogged_ > 0) {
    line += " (and " + std::to_string(refusedUnlogged_) +
            " more since the last such line)";
  }
  refusedUnlogged_ = 0;
  refusalLoggedAt_ = now;
  core_.Log(50, line);
}

}  // namespace vzprom

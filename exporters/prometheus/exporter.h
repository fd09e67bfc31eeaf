// The exporter: the last statistics document, kept for the HTTP server's
// threads, and the server itself. Write (the core's main thread) only parses
// and swaps in the figures under the store's lock; the server's threads
// (civetweb, inside prometheus-cpp) render /metrics and judge /healthz from
// them. No lock of the exporter is held while it calls the core.
#ifndef VZ_EXPORTERS_PROMETHEUS_EXPORTER_H_
#define VZ_EXPORTERS_PROMETHEUS_EXPORTER_H_

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <vuzozor/locking.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "health.h"
#include "statistics.h"

namespace vzprom {

// The exporter's module identifier: plugin number 0x052.
inline constexpr uint32_t kExporterId = 0x00520000u;

// Server threads: a scraper and a health check at once; further
// connections wait in the server's queue, and past it are refused.
inline constexpr int kServerThreads = 2;
inline constexpr int kServerQueue = 16;
// A client that sends no whole request in this time is dropped: it also
// bounds how long Close waits for the server's threads.
inline constexpr int kRequestTimeoutMs = 2000;
// Refused documents are logged once, then counted and logged again at most
// this often.
inline constexpr std::chrono::seconds kRefusalLogInterval{60};

// The core, as the exporter calls it; from the main thread only.
class CoreLink {
 public:
  virtual ~CoreLink() = default;
  virtual void Log(int32_t level, std::string_view text) = 0;
};

using Clock = std::chrono::steady_clock;

// The figures the server shows. Take is called from the main thread only;
// Collect and Health from any thread.
class Store : public prometheus::Collectable {
 public:
  void Opened(Clock::time_point now, uint64_t startGraceMs) VZ_EXCLUDES(mutex_);
  void Stopping() VZ_EXCLUDES(mutex_);
  // Main thread: parses `text` and shows its figures; false and `reason`
  // when it is not a statistics document.
  bool Take(std::string_view text, Clock::time_point now, std::string* reason)
      VZ_EXCLUDES(mutex_);
  std::vector<prometheus::MetricFamily> Collect() const override
      VZ_EXCLUDES(mutex_);
  Verdict Health(Clock::time_point now) const VZ_EXCLUDES(mutex_);

 private:
  // Main thread only: the figures shown, which the next document's counters
  // may not go below.
  std::shared_ptr<const Statistics> shown_;

  mutable vuzozor::Mutex mutex_;
  std::shared_ptr<const Statistics> last_ VZ_GUARDED_BY(mutex_);
  Clock::time_point lastAt_ VZ_GUARDED_BY(mutex_);
  Clock::time_point openedAt_ VZ_GUARDED_BY(mutex_);
  uint64_t startGraceMs_ VZ_GUARDED_BY(mutex_) = 0;
  uint64_t documents_ VZ_GUARDED_BY(mutex_) = 0;
  uint64_t refused_ VZ_GUARDED_BY(mutex_) = 0;
  bool stopping_ VZ_GUARDED_BY(mutex_) = false;
};

class Exporter {
 public:
  explicit Exporter(CoreLink& core);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Main thread. Reads the settings and starts the server; false (and one
  // line) when either fails: the exporter then stays idle until Close.
  bool Open(const std::string& configPath);
  // Main thread: stops the server, waiting for its threads (bounded by
  // kRequestTimeoutMs).
  void Close();
  // Main thread: one event delivered to Write.
  void Write(uint32_t kinds, uint32_t eventClass, uint32_t source,
             const void* data, std::size_t length);

  // The port the server listens on, or 0.
  int port() const { return port_; }

 private:
  void Refused(uint32_t source, const std::string& reason);

  CoreLink& core_;
  const std::shared_ptr<Store> store_ = std::make_shared<Store>();

  // Main thread only.
  std::unique_ptr<prometheus::Exposer> exposer_;
  int port_ = 0;
  uint64_t refusedUnlogged_ = 0;
  std::string lastRefusal_;
  Clock::time_point refusalLoggedAt_;
};

}  // namespace vzprom

#endif  // VZ_EXPORTERS_PROMETHEUS_EXPORTER_H_

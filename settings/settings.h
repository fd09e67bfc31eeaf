// The core's settings (product.xml and core.xml) and the documents it
// publishes to the plugins.
#ifndef VZ_SETTINGS_SETTINGS_H_
#define VZ_SETTINGS_SETTINGS_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>
#include <string>

#include "base/thread_annotations.h"
#include "base/thread_role.h"
#include "log/logger.h"

class TiXmlDocument;
class TiXmlElement;

namespace vz {

class SaveFailures;
struct StatisticsFigures;
struct XmlEnv;

class Settings {
 public:
  // The statistics document's interval: core.xml's
  // <Statistics IntervalMs="..."/>, within these bounds, or the default.
  static constexpr int64_t kStatisticsIntervalMs = 10'000;
  static constexpr int64_t kMinStatisticsIntervalMs = 1'000;
  static constexpr int64_t kMaxStatisticsIntervalMs = 3'600'000;

  // Documents are posted through `entry`, lines go to `logger`; both
  // outlive the settings. `builtInVersion` is the core version unless
  // product.xml names another. A failed save of core.xml is noted in
  // `saveFailures` when given; it outlives the settings.
  Settings(PluginEventEntry entry, Logger& logger, std::string builtInVersion,
           SaveFailures* saveFailures = nullptr);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Main thread, once, before any other thread exists: reads product.xml and
  // core.xml. A core.xml that was read and does not load is moved aside to
  // core.xml.bad; one that cannot be opened or read is left as it is, and
  // the defaults apply for this start.
  void Read() REQUIRES(mainThreadRole);
  // Main thread: writes core.xml back (unless a core.xml that did not load
  // had to stay; a failed save is logged) and publishes the settings
  // document.
  void WriteCore() REQUIRES(mainThreadRole);
  // Publishes the settings document (core.xml's settings and the product)
  // to every plugin's IOCTL code 2. Any thread, once Read is done or, in
  // the plugin test kit, without it: the defaults.
  void PublishSettings() const;

  // Written by Read only; read-only afterwards, by any thread.
  const std::string& productFamily() const { return productFamily_; }
  const std::string& coreVersion() const { return coreVersion_; }
  bool throttlingEnabled() const { return throttlingEnabled_; }
  int64_t statisticsIntervalMs() const { return statisticsIntervalMs_; }

  // Posts the document to the plugins as a core event of `kinds` and
  // `eventClass`. Any thread.
  void PublishDocument(const TiXmlDocument& document, uint32_t kinds,
                       uint32_t eventClass = VZ_CLASS_DOCUMENT) const;
  // Builds and publishes the memory-status document for the heap reading
  // `throttling`, stamped with the wall-clock time.
  void PublishMemoryStatus(bool throttling) const REQUIRES(ioThreadRole);
  // Builds and publishes the statistics document of `figures`.
  void PublishStatistics(const StatisticsFigures& figures) const
      REQUIRES(ioThreadRole);

 private:
  // Main thread, from Read: the interval of core.xml's Statistics element,
  // when there is one; a value out of range is logged.
  void ReadStatisticsInterval(const TiXmlElement* statistics)
      REQUIRES(mainThreadRole);
  // core.xml's settings as they stand, without the product.
  void BuildCoreSettings(TiXmlDocument& document) const;
  // The file operations' lines go to the core's log. Any thread.
  XmlEnv LoggingEnv() const;

  // Read-only after construction.
  const PluginEventEntry entry_;
  // Thread-safe.
  Logger& logger_;
  SaveFailures* const saveFailures_;

  // Written by Read before any other thread exists; read-only afterwards.
  std::string productFamily_ = "Trellane";
  std::string coreVersion_;
  bool throttlingEnabled_ = true;
  int64_t statisticsIntervalMs_ = kStatisticsIntervalMs;
  // core.xml had a Statistics element: it is written back, with the
  // interval in force; without one core.xml stays as it always was.
  bool statisticsInFile_ = false;
  // Set when core.xml did not load and had to stay (it could not be read,
  // or not moved aside), so that WriteCore does not write over it.
  bool keepCoreFile_ = false;
};

}  // namespace vz

#endif  // VZ_SETTINGS_SETTINGS_H_

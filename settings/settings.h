// The core's settings (product.xml and core.xml) and the documents it
// publishes to the plugins.
#ifndef VZ_SETTINGS_SETTINGS_H_
#define VZ_SETTINGS_SETTINGS_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>
#include <string>

#include "base/thread_annotations.h"
#include "base/thread_role.h"

class TiXmlDocument;
struct XmlEnv;

class Settings {
 public:
  // Documents and log lines are posted through `entry`, which outlives the
  // settings. `builtInVersion` is the core version unless product.xml names
  // another.
  Settings(PluginEventEntry entry, std::string builtInVersion);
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

  // Written by Read only; read-only afterwards, by any thread.
  const std::string& productFamily() const { return productFamily_; }
  const std::string& coreVersion() const { return coreVersion_; }
  bool throttlingEnabled() const { return throttlingEnabled_; }

  // Posts the document to the plugins as a core event of `kinds`. Any thread.
  void PublishDocument(const TiXmlDocument& document, uint32_t kinds) const;
  // Builds and publishes the memory-status document for the heap reading
  // `throttling`, stamped with the wall-clock time.
  void PublishMemoryStatus(bool throttling) const REQUIRES(ioThreadRole);

 private:
  // The file operations' lines go to the core's log. Any thread.
  XmlEnv LoggingEnv() const;

  // Read-only after construction.
  const PluginEventEntry entry_;

  // Written by Read before any other thread exists; read-only afterwards.
  std::string productFamily_ = "Trellane";
  std::string coreVersion_;
  bool throttlingEnabled_ = true;
  // Set when core.xml did not load and had to stay (it could not be read,
  // or not moved aside), so that WriteCore does not write over it.
  bool keepCoreFile_ = false;
};

#endif  // VZ_SETTINGS_SETTINGS_H_

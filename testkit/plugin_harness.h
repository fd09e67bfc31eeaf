// The harness behind <vuzozor/testkit.h>: the core's plugin host and event
// bus, composed as the core composes them, with a recording log sink, a
// fake supervisor and an entry that checks and records every plugin call.
#ifndef VZ_TESTKIT_PLUGIN_HARNESS_H_
#define VZ_TESTKIT_PLUGIN_HARNESS_H_

#include <vuzozor/plugin_api.h>
#include <vuzozor/testkit.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "events/event_bus.h"
#include "log/logger.h"
#include "plugins/plugin_host.h"
#include "settings/settings.h"
#include "testkit/captures.h"
#include "testkit/injections.h"
#include "testkit/io_thread.h"
#include "testkit/problems.h"

namespace vz {

class PluginHarness {
 public:
  // The one harness of the process, or null (said on stderr) while another
  // lives.
  static PluginHarness* New(const vzh_options& options);
  // Closes (with the default timeout) if open. A harness whose plugins did
  // not stop is left running for good: deleting it would unmap code that
  // still runs.
  static void Free(PluginHarness* harness);

  // Test thread, before Start.
  bool AddPlugin(const std::string& plugin, bool isProtected);
  int Start() EXCLUDES(stateLock_);

  // Any thread.
  int32_t PushEvent(const vzh_event& event) EXCLUDES(stateLock_);
  int32_t PushDocument(uint32_t kinds, const std::string& text)
      EXCLUDES(stateLock_);
  int PushPacket(const uint8_t* packet, uint32_t length) EXCLUDES(stateLock_);
  int Close(std::chrono::milliseconds timeout) EXCLUDES(stateLock_);

  Captures& captures() { return captures_; }
  Problems& problems() { return problems_; }
  Injections& injections() { return injections_; }
  // A timeout of 0 means the harness's own.
  std::chrono::milliseconds Timeout(int timeoutMs) const;

  // The entry the plugins are given, through KitEventEntry. Any thread.
  int32_t PluginCall(_EventParmsIn* in, _EventParmsOut* out);

 private:
  class RecordingSink : public LogSink {
   public:
    RecordingSink(PluginHarness& harness, bool quiet)
        : harness_(harness), quiet_(quiet) {}
    void Write(uint32_t module, int32_t level, const char* text) override;

   private:
    PluginHarness& harness_;
    const bool quiet_;
  };

  enum class Phase { kNew, kStarting, kRunning, kClosing, kClosed };

  PluginHarness(const vzh_options& options, std::string scratch);
  ~PluginHarness();

  void RunMainThread() EXCLUDES(stateLock_);
  void CheckEveryPluginLoaded();
  // Problems for the shut-down step that did not end within `timeout`.
  void ReportHeldUpClose(std::chrono::milliseconds timeout)
      EXCLUDES(stateLock_);
  void SetStep(std::string step) EXCLUDES(stateLock_);
  // Whether the harness's main thread got to `phase` before `deadline`.
  bool WaitForPhase(Phase phase, std::chrono::steady_clock::time_point deadline)
      EXCLUDES(stateLock_);
  void CheckBlockWords(const _EventParmsIn& in, const _EventParmsOut& out);
  // "echo.so", "core" or "module 0x00110000". Never under a lock of ours.
  std::string NameOf(uint32_t source) const;

  // Read-only after construction.
  const vzh_options options_;
  const std::chrono::milliseconds timeout_;
  const std::string scratch_;  // bin/plugins, bin/protected-plugins, report

  // Each has its own lock.
  Captures captures_;
  Problems problems_;
  Injections injections_;

  // In construction order, as in the core: later ones use earlier ones.
  RecordingSink sink_;
  Logger logger_{sink_};
  // Main thread (this harness's), except ForwardPacket on the I/O thread and
  // plugins() through ForEach.
  PluginHost host_;
  EventBus bus_;
  Settings settings_;
  IoThread io_;

  // The file names added. Test thread only, before Start.
  std::vector<std::string> added_;

  mutable Mutex stateLock_;
  CondVar stateChanged_{&stateLock_};
  Phase phase_ GUARDED_BY(stateLock_) = Phase::kNew;
  // What the main thread waits for during the shut-down, for a close that
  // times out.
  std::string step_ GUARDED_BY(stateLock_);
  int accepted_ GUARDED_BY(stateLock_) = 0;
  int closeResult_ GUARDED_BY(stateLock_) = VZH_OK;
  bool wedged_ GUARDED_BY(stateLock_) = false;
  // Set by the main thread while the bus reports the blocks plugins kept:
  // each line the core logs then is a problem. Read by the sink.
  std::atomic<bool> reportingLeaks_{false};
  // Started by Start, joined once the phase is kClosed.
  std::thread mainThread_;
};

}  // namespace vz

#endif  // VZ_TESTKIT_PLUGIN_HARNESS_H_

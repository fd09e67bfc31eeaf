// The core's side of `--run`, in the inspector's child: while the plugins
// are open, a dispatch loop on the main thread delivers the fed events and
// the events the plugins post (to Write, or IOCTL code 2 for the
// configuration kind) by the core's rules, to each plugin in list order; an
// "io" thread passes the fed packets to IOCTL code 4 of the first plugin
// with their plugin number; and a ledger keeps the blocks handed to each
// plugin so that a release of one it does not hold is caught instead of
// freeing another. Everything it does goes into the trace (child_report.h).
#ifndef VZ_TOOLS_INSPECTOR_RUN_SESSION_H_
#define VZ_TOOLS_INSPECTOR_RUN_SESSION_H_

#include <vuzozor/plugin_api.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "tools/inspector/feed.h"
#include "tools/inspector/inspection.h"

namespace inspector {

// A plugin as the child host opened it. Written on the main thread before
// its own code runs (fileName, place) or before its Load returns, read-only
// after; `accepted` is its identifier once the host took the plugin, read
// by any thread to tell who calls.
struct ChildPlugin {
  std::string fileName;  // as the core names the plugin
  int place = 0;         // in the report: "@place" (child_report.h)
  void* handle = nullptr;
  PluginEntryPoint entries[kEntryPointCount] = {};
  _LoadParmsOut info{};
  std::atomic<uint32_t> accepted{0};
};

class RunSession {
 public:
  // `plugins` in the core's list order, final before Run.
  RunSession(const std::vector<ChildPlugin*>& plugins,
             const std::vector<Feed>& feeds, int64_t runMs);
  ~RunSession();
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  // Main thread, between Open and Close: feeds and dispatches for the run's
  // time, then stops the io thread and drops what is still queued.
  void Run() EXCLUDES(mutex_);

  // Any thread, from the event entry: queues a copy of an event the plugin
  // posted, while the run lasts.
  void Post(const _EventParmsIn& event) EXCLUDES(mutex_);
  // Any thread: the plugin at `place` gives back `block`; returns the event
  // entry's result.
  int32_t Release(void* block, int place) EXCLUDES(mutex_);
  // Main thread, after Unload: reports the blocks never given back.
  void ReportKept() EXCLUDES(mutex_);

 private:
  struct Record {
    _EventParmsIn event;  // data: malloc() copy owned by the record
    bool fed;
  };

  void DispatchUntil(int64_t deadlineNs) EXCLUDES(mutex_);
  void Deliver(const Record& record) EXCLUDES(mutex_);
  // True when `plugin` keeps the block.
  bool DeliverTo(const ChildPlugin& plugin, const Record& record);
  void FeedPacket(const Feed& feed) EXCLUDES(mutex_);
  void RunPackets() EXCLUDES(mutex_);
  void DeliverPacket(const Feed& feed);
  // The core no longer holds `block`: kept in quarantine a while, so that
  // a late release of it is recognised, then freed.
  void Retire(void* block) REQUIRES(mutex_);

  // Set at construction, read-only after.
  const std::vector<ChildPlugin*>& plugins_;
  const std::vector<Feed>& feeds_;
  const int64_t runMs_;

  vz::Mutex mutex_;
  vz::CondVar queued_{&mutex_};   // the main thread waits for records
  vz::CondVar packets_{&mutex_};  // the io thread waits for packets
  std::deque<Record> queue_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = true;  // posts are queued
  std::deque<const Feed*> packetQueue_ GUARDED_BY(mutex_);
  // Blocks handed over, by who holds them (places; kCore while they are
  // being delivered): in the call that hands them over, or kept.
  std::map<void*, std::set<int>> held_ GUARDED_BY(mutex_);
  std::deque<void*> retired_ GUARDED_BY(mutex_);
  std::set<void*> retiredSet_ GUARDED_BY(mutex_);

  std::thread io_;  // main thread only
};

}  // namespace inspector

#endif  // VZ_TOOLS_INSPECTOR_RUN_SESSION_H_

// The dispatch loop: delivers queued events one at a time, in queue order.
#include <cstdlib>
#include <cstring>

#include "core/vuzozor.h"
#include "events/match.h"
#include "log/log_message.h"

void vuzozor::DispatchEvents() {
  for (;;) {
    _EventParmsIn record;
    {
      std::unique_lock<std::mutex> lock(eventQueueLock);
      while (eventQueue.empty()) {
        if (stopRequested.load()) return;
        eventQueueCondition.wait(lock);
      }
      record = eventQueue.front();
      eventQueue.pop_front();
    }
    DeliverEvent(record);
  }
}

namespace {

void FillWriteBlocks(const _EventParmsIn& record, _WriteParmsIn& in,
                     _WriteParmsOut& out) {
  std::memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  in.length = record.length;
  in.data = record.data;
  in.source = record.source;
  in.stream = record.stream;
  in.kinds = record.kinds;
  in.class_ = record.class_;
  std::memcpy(in.reserved40, record.reserved32,
              sizeof record - offsetof(_EventParmsIn, reserved32));
  std::memset(&out, 0, sizeof out);
  out.size = sizeof out;
  out.version = 1;
}

void FillConfigBlocks(const _EventParmsIn& record, _IoctlParmsIn& in,
                      _IoctlParmsOut& out) {
  in = _IoctlParmsIn{};
  in.size = sizeof in;
  in.version = 1;
  in.code = VZ_IOCTL_CONFIG;
  in.descriptorSize = 16;
  in.descriptorVersion = 1;
  in.length = record.length;
  in.data = record.data;
  out = _IoctlParmsOut{};
  out.size = sizeof out;
  out.version = 1;
  out.code = VZ_IOCTL_CONFIG;
  out.descriptorSize = 8;
  out.descriptorVersion = 1;
}

}  // namespace

// REQUIRES: main thread. The monitor reports the call if it stalls.
int32_t vuzozor::WatchedCall(const PLUGININFO& plugin, const char* entry,
                             PluginEntryPoint call, void* in, void* out) {
  dispatchWatch.Begin(plugin.fileName.c_str(), entry, Now());
  const int32_t rc = call(in, out);
  CallWatch::Call stalled;
  if (dispatchWatch.End(stalled)) {
    CORE_LOG(VZ_LEVEL_WARNING, "plugin %s %s returned after %d seconds",
             stalled.plugin, stalled.entry,
             static_cast<int>((Now() - stalled.startedAt) / 1000000000));
  }
  return rc;
}

// REQUIRES: main thread (reads the plugin list without its lock).
void vuzozor::DeliverEvent(const _EventParmsIn& record) {
  void* const data = record.data;
  ownership.HoldBlock(data, VZ_CORE_MODULE_ID);
  const uint32_t match = DeliveryMatchValue(record.class_);
  const bool config = (record.kinds & VZ_KIND_CONFIG) != 0;

  for (const PLUGININFO& plugin : plugins.MainThreadView()) {
    const uint32_t id = plugin.pluginId();
    if (config && id != record.source) {
      if (plugin.IOCTL == nullptr) continue;
      _IoctlParmsIn in;
      _IoctlParmsOut out;
      FillConfigBlocks(record, in, out);
      ownership.HoldBlock(data, id);
      int32_t rc = WatchedCall(plugin, "IOCTL", plugin.IOCTL, &in, &out);
      if (rc != 0 || out.error != 0) {
        CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s update config returned %d error %d",
                 plugin.fileName.c_str(), rc, out.error);
      }
      if (out.keep == 0) ownership.ReleaseBlock(data, id);
    } else if (plugin.info.wantsEvents && plugin.Write != nullptr &&
               Subscribes(plugin.info, record.kinds, match)) {
      _WriteParmsIn in;
      _WriteParmsOut out;
      FillWriteBlocks(record, in, out);
      ownership.HoldBlock(data, id);
      int32_t rc = WatchedCall(plugin, "Write", plugin.Write, &in, &out);
      if (rc != 0 || out.error != 0) {
        CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s write returned %d error %d",
                 plugin.fileName.c_str(), rc, out.error);
      }
      if (out.keep == 0) ownership.ReleaseBlock(data, id);
    }
  }

  if (ownership.ReleaseBlock(data, VZ_CORE_MODULE_ID)) {
    streams.ClearReaderSlot(data);
    std::free(data);
  }
}

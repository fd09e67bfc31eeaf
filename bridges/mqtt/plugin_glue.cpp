// The bridge's entry points and its calls into the core: the one file of the
// bridge that speaks the plugin interface, through the helpers of
// <vuzozor/plugin.h>.
#include <unistd.h>
#include <vuzozor/plugin.h>

#include <string>

#include "bridge.h"
#include "bus_event.h"

static_assert(vzmqtt::kStatisticsClass == VZ_CLASS_STATISTICS &&
                  vzmqtt::kStatusKind == VZ_KIND_STATUS,
              "the statistics document's kind and class");

// bus_event.h is kept free of the plugin header; its words are the SDK's.
static_assert(vzmqtt::kEventKindBits == VZ_KIND_BITS &&
                  vzmqtt::kLogKind == VZ_KIND_LOG &&
                  vzmqtt::kLogClassBit == VZ_CLASS_LOG &&
                  vzmqtt::kDocumentKind == VZ_KIND_CONFIG &&
                  vzmqtt::kCoreId == VZ_CORE_MODULE_ID,
              "the bridge's kind and class words drifted from plugin_api.h");

namespace {

using vzmqtt::kBridgeId;

class PluginCore : public vzmqtt::CoreLink {
 public:
  // Filled in Load, before any thread of the plugin runs; read-only after.
  vuzozor::Plugin plugin;

  void Log(int32_t level, std::string_view text) override {
    plugin.LogText(level, std::string(text).c_str());
  }
  int32_t PostEvent(uint32_t kinds, uint32_t eventClass, const void* data,
                    std::size_t length) override {
    return plugin.Post(kinds, eventClass, length > 0 ? data : nullptr,
                       static_cast<uint32_t>(length));
  }
  int32_t DirectRequest(uint32_t kinds, uint32_t eventClass, uint32_t stream,
                        const void* data, std::size_t length) override {
    return plugin.Request(kinds, eventClass, stream,
                          length > 0 ? data : nullptr,
                          static_cast<uint32_t>(length));
  }
};

PluginCore& Core() {
  static PluginCore core;
  return core;
}

vzmqtt::Bridge& TheBridge() {
  static vzmqtt::Bridge bridge(Core());
  return bridge;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

}  // namespace

VZ_ENTRY(Load)(void* in, void* out) {
  const int32_t result = Core().plugin.Load(in, out, kBridgeId);
  if (result != 0) return result;
  auto* info = static_cast<_LoadParmsOut*>(out);
  // Every event reaches Write, which keeps what mqtt-bridge.xml chooses: the
  // file is read at Open, after the subscriptions are fixed. The word of
  // VZ_KIND_CLOSE_KEY is the close key too, the highest there is: the bridge
  // closes first.
  vz_subscribe(info, VZ_KIND_BITS, VZ_SUBSCRIBE_ALL);
  info->wantsWorker = 1;
  info->wantsEvents = 1;
  return 0;
}

VZ_ENTRY(Open)(void*, void*) {
  return Core().plugin.Guard("Open", [] {
    return TheBridge().Open(vzmqtt::kConfigFile, HostName()) ? 0 : 1;
  });
}

VZ_ENTRY(Close)(void*, void*) {
  return Core().plugin.Guard("Close", [] {
    TheBridge().Close();
    return 0;
  });
}

VZ_ENTRY(Unload)(void*, void*) { return 0; }

VZ_ENTRY(Write)(void* in, void*) {
  const auto& block = *static_cast<const _WriteParmsIn*>(in);
  vzmqtt::BusEvent event;
  event.source = block.source;
  event.kinds = block.kinds;
  event.eventClass = block.class_;
  event.stream = block.stream;
  event.level = block.level;
  event.data = block.data;
  event.length = block.data != nullptr ? block.length : 0;
  return Core().plugin.Guard("Write", [&event] {
    TheBridge().Write(event);
    return 0;
  });
}

VZ_ENTRY(IOCTL)(void* in, void*) {
  const auto& request = *static_cast<const _IoctlParmsIn*>(in);
  return Core().plugin.Guard("IOCTL", [&request] {
    if (request.code == VZ_IOCTL_WORKER) {
      TheBridge().RunWorker();
    } else if (request.code == VZ_IOCTL_CONFIG && request.data != nullptr) {
      TheBridge().Document(std::string_view(
          static_cast<const char*>(request.data), request.length));
    }
    return 0;
  });
}

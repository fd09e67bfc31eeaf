// The bridge's entry points and its calls into the core: the one file of the
// bridge that speaks the plugin interface's blocks.
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <cstring>
#include <string>

#include "bridge.h"

namespace {

using vzmqtt::kBridgeId;

// Subscribes a word to every class: bit 24 of a match value is always 0.
constexpr uint32_t kEveryClass = 0xFEFFFFFFu;

class PluginCore : public vzmqtt::CoreLink {
 public:
  // Set in Load, before any thread of the plugin runs.
  PluginEventEntry entry = nullptr;

  void Log(int32_t level, std::string_view text) override {
    std::string line(text.substr(0, 510));
    Call(kBridgeId, VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, level, line.c_str(),
         line.size() + 1);
  }
  int32_t PostEvent(uint32_t kinds, uint32_t eventClass, const void* data,
                    std::size_t length) override {
    return Call(kBridgeId, kinds, eventClass, 0, data, length);
  }
  int32_t DirectRequest(uint32_t kinds, uint32_t eventClass, const void* data,
                        std::size_t length) override {
    return Call(0, kinds, eventClass, 0, data, length);
  }

 private:
  int32_t Call(uint32_t source, uint32_t kinds, uint32_t eventClass,
               int32_t level, const void* data, std::size_t length) {
    if (entry == nullptr) return VZ_RESULT_REFUSED;
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.length = static_cast<uint32_t>(length);
    // The core copies the block before it returns.
    event.data = length > 0 ? const_cast<void*>(data) : nullptr;
    event.source = source;
    event.kinds = kinds;
    event.class_ = eventClass;
    event.level = level;
    _EventParmsOut result;
    std::memset(&result, 0, sizeof result);
    result.size = sizeof result;
    result.version = 1;
    if (entry(&event, &result) != 0) return VZ_RESULT_REFUSED;
    return result.result;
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

VZ_EXPORT int32_t Load(void* in, void* out) {
  Core().entry = static_cast<_LoadParmsIn*>(in)->eventEntry;
  auto* info = static_cast<_LoadParmsOut*>(out);
  info->pluginId = kBridgeId;
  // Every event reaches Write, which keeps what mqtt-bridge.xml chooses: the
  // file is read at Open, after the subscriptions are fixed. The sixth word
  // is also the close key, the highest there is: the bridge closes first.
  for (uint32_t& word : info->subscriptionMasks) word = kEveryClass;
  info->wantsWorker = 1;
  info->wantsEvents = 1;
  return 0;
}

VZ_EXPORT int32_t Open(void*, void*) {
  try {
    return TheBridge().Open(vzmqtt::kConfigFile, HostName()) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

VZ_EXPORT int32_t Close(void*, void*) {
  try {
    TheBridge().Close();
  } catch (...) {
  }
  return 0;
}

VZ_EXPORT int32_t Unload(void*, void*) { return 0; }

VZ_EXPORT int32_t Write(void* in, void*) {
  const auto& block = *static_cast<const _WriteParmsIn*>(in);
  vzmqtt::BusEvent event;
  event.source = block.source;
  event.kinds = block.kinds;
  event.eventClass = block.class_;
  event.stream = block.stream;
  event.level = block.level;
  event.data = block.data;
  event.length = block.data != nullptr ? block.length : 0;
  try {
    TheBridge().Write(event);
  } catch (...) {
  }
  return 0;
}

VZ_EXPORT int32_t IOCTL(void* in, void*) {
  const auto& request = *static_cast<const _IoctlParmsIn*>(in);
  try {
    if (request.code == VZ_IOCTL_WORKER) {
      TheBridge().RunWorker();
    } else if (request.code == VZ_IOCTL_CONFIG && request.data != nullptr) {
      TheBridge().Document(std::string_view(
          static_cast<const char*>(request.data), request.length));
    }
  } catch (...) {
  }
  return 0;
}

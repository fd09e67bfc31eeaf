// The exporter's entry points and its calls into the core: the one file of
// the exporter that speaks the plugin interface, through the helpers of
// <vuzozor/plugin.h>.
#include <vuzozor/plugin.h>

#include <string>

#include "exporter.h"

static_assert(vzprom::kStatisticsClass == VZ_CLASS_STATISTICS &&
                  vzprom::kStatusKind == VZ_KIND_STATUS,
              "the statistics document's kind and class");

namespace {

using vzprom::kExporterId;

class PluginCore : public vzprom::CoreLink {
 public:
  // Filled in Load, before any thread of the plugin runs; read-only after.
  vuzozor::Plugin plugin;

  void Log(int32_t level, std::string_view text) override {
    plugin.LogText(level, std::string(text).c_str());
  }
};

PluginCore& Core() {
  static PluginCore core;
  return core;
}

vzprom::Exporter& TheExporter() {
  static vzprom::Exporter exporter(Core());
  return exporter;
}

}  // namespace

VZ_PLUGIN_DESCRIPTION("prometheus-exporter", "1.0",
                      "Serves the core's statistics at /metrics for "
                      "Prometheus, and a health check at /healthz",
                      VZ_POSTS(),
                      VZ_TAKES(VZ_EVENT(vzprom::kStatusKind,
                                        VZ_CLASS_STATISTICS)));

VZ_ENTRY(Load)(void* in, void* out) {
  const int32_t result = Core().plugin.Load(in, out, kExporterId);
  if (result != 0) return result;
  auto* info = static_cast<_LoadParmsOut*>(out);
  vz_subscribe(info, vzprom::kStatusKind,
               VZ_DELIVERY_MATCH(VZ_CLASS_STATISTICS));
  info->wantsEvents = 1;
  return 0;
}

VZ_ENTRY(Open)(void*, void*) {
  return Core().plugin.Guard("Open", [] {
    TheExporter().Open(vzprom::kConfigFile);
    return 0;
  });
}

VZ_ENTRY(Close)(void*, void*) {
  return Core().plugin.Guard("Close", [] {
    TheExporter().Close();
    return 0;
  });
}

VZ_ENTRY(Unload)(void*, void*) { return 0; }

// The exporter takes neither the core's documents nor supervisor packets.
VZ_ENTRY(IOCTL)(void*, void*) { return 0; }

VZ_ENTRY(Write)(void* in, void*) {
  const auto& block = *static_cast<const _WriteParmsIn*>(in);
  return Core().plugin.Guard("Write", [&block] {
    TheExporter().Write(block.kinds, block.class_, block.source, block.data,
                        block.length);
    return 0;
  });
}

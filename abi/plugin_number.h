// The plugin number: the part of a plugin identifier that supervisor packets
// address.
#ifndef VZ_ABI_PLUGIN_NUMBER_H_
#define VZ_ABI_PLUGIN_NUMBER_H_

#include <cstdint>

namespace vz {

// How many plugin numbers there are.
constexpr uint32_t kPluginNumbers = 0x1000;

// The plugin number that a pluginId carries in bits 16..27.
inline uint32_t PluginNumberOf(uint32_t pluginId) {
  return (pluginId >> 16) & 0xFFF;
}

}  // namespace vz

#endif  // VZ_ABI_PLUGIN_NUMBER_H_

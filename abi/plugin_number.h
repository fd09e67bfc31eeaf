// The plugin number: the part of a plugin identifier that supervisor packets
// address.
#ifndef VZ_ABI_PLUGIN_NUMBER_H_
#define VZ_ABI_PLUGIN_NUMBER_H_

#include <cstdint>

// The plugin number that a pluginId carries in bits 16..27.
inline uint32_t PluginNumberOf(uint32_t pluginId) {
  return (pluginId >> 16) & 0xFFF;
}

#endif  // VZ_ABI_PLUGIN_NUMBER_H_

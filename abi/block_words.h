// The check of the size and version words of the blocks a plugin hands the
// core's event entry: one rule, and one text for each fault, for the plugin
// test kit and the inspector's --run alike.
#ifndef VZ_ABI_BLOCK_WORDS_H_
#define VZ_ABI_BLOCK_WORDS_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vz {

// A size or version word that is not what plugin_api.h gives.
struct BlockWordFault {
  const char* block;  // "_EventParmsIn", "_EventParmsOut"
  const char* word;   // "size", "version"
  uint32_t found;
  uint32_t expected;
};

// The faulty words of `in` and `out`, in-block first; empty when all four
// are right (no allocation then: it runs on every call of the entry).
std::vector<BlockWordFault> FindBlockWordFaults(const _EventParmsIn& in,
                                                const _EventParmsOut& out);

// "echo.so called the core (kinds 0x040) with an _EventParmsIn whose size
// word is 184; expected 192": `caller` names the plugin, `kinds` are the
// in-block's.
std::string DescribeBlockWordFault(const std::string& caller, uint32_t kinds,
                                   const BlockWordFault& fault);

}  // namespace vz

#endif  // VZ_ABI_BLOCK_WORDS_H_

#include "abi/block_words.h"

#include <cinttypes>
#include <cstdio>

namespace vz {

std::vector<BlockWordFault> FindBlockWordFaults(const _EventParmsIn& in,
                                                const _EventParmsOut& out) {
  const BlockWordFault words[] = {
      {"_EventParmsIn", "size", in.size, sizeof(_EventParmsIn)},
      {"_EventParmsIn", "version", in.version, 1},
      {"_EventParmsOut", "size", out.size, sizeof(_EventParmsOut)},
      {"_EventParmsOut", "version", out.version, 1},
  };
  std::vector<BlockWordFault> faults;
  for (const BlockWordFault& word : words) {
    if (word.found != word.expected) faults.push_back(word);
  }
  return faults;
}

std::string DescribeBlockWordFault(const std::string& caller, uint32_t kinds,
                                   const BlockWordFault& fault) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%03" PRIX32, kinds);
  return caller + " called the core (kinds " + text + ") with an " +
         fault.block + " whose " + fault.word + " word is " +
         std::to_string(fault.found) + "; expected " +
         std::to_string(fault.expected);
}

}  // namespace vz

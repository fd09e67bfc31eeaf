#ifndef VZ_IPC_SPLIT_FIELDS_H_
#define VZ_IPC_SPLIT_FIELDS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vz {

// Cuts bytes[0..count) at every `delimiter`: k delimiters give k + 1 fields,
// empty ones included.
std::vector<std::string> SplitFields(const char* bytes, std::size_t count,
                                     char delimiter);

}  // namespace vz

#endif  // VZ_IPC_SPLIT_FIELDS_H_

/*
 * Walks the bytes with memchr, copying each stretch between delimiters into a string of its own.
 */
#include "ipc/split_fields.h"

#include <cstring>

namespace vz {

std::vector<std::string> SplitFields(const char* bytes, std::size_t count,
                                     char delimiter) {
  std::vector<std::string> fields;
  const char* end = bytes + count;
  for (const char* start = bytes;;) {
    const void* found = std::memchr(start, delimiter, end - start);
    const char* stop = found ? static_cast<const char*>(found) : end;
    fields.emplace_back(start, stop);
    // After a trailing delimiter start equals end, so one more pass adds the empty last field.
    if (stop == end) return fields;
    start = stop + 1;
  }
}

}  // namespace vz

// Fuzzes SplitFields: the first byte is the delimiter, the rest the bytes.
// The fields joined with the delimiter give the bytes back, k delimiters give
// k + 1 fields, and no field holds the delimiter. The bytes are a heap block
// of their exact size, so ASan sees any read past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/split_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0]);
  const std::size_t count = size - 1;
  std::unique_ptr<char[]> bytes(new char[count]);
  if (count > 0) std::memcpy(bytes.get(), data + 1, count);

  const std::vector<std::string> fields =
      vz::SplitFields(bytes.get(), count, delimiter);
  std::size_t delimiters = 0;
  for (std::size_t i = 0; i < count; ++i) delimiters += bytes[i] == delimiter;
  if (fields.size() != delimiters + 1) std::abort();
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].find(delimiter) != std::string::npos) std::abort();
    if (i > 0) joined += delimiter;
    joined += fields[i];
  }
  if (joined != std::string(bytes.get(), count)) std::abort();
  return 0;
}

// The side files of an atomic save, beside its target.
#ifndef VZ_XML_SAVE_FILE_NAMES_H_
#define VZ_XML_SAVE_FILE_NAMES_H_

#include <string>

namespace vz {

// Receives the new text before it is swapped in.
inline std::string PendingFileName(const std::string& target) {
  return target + ".pending";
}

// Holds the previous target during the swap.
inline std::string BackupFileName(const std::string& target) {
  return target + ".bak";
}

}  // namespace vz

#endif  // VZ_XML_SAVE_FILE_NAMES_H_

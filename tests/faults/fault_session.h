// What the fault tests share: the preloaded fault shim (fault_shim.c) and the
// settings files of a run.
#ifndef VZ_TESTS_FAULTS_FAULT_SESSION_H_
#define VZ_TESTS_FAULTS_FAULT_SESSION_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {

inline std::string FaultShimPath() { return VZ_TEST_FAULT_SHIM; }

// The sanitizer options of this test run, with `extra` appended.
inline std::string AsanOptions(const std::string& extra) {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
         ":" + extra;
}

// Environment that preloads the fault shim, watching the save of `file`;
// `settings` are the shim's other VZ_FAULT_* variables ("VZ_FAULT_AT=3").
inline std::vector<std::string> FaultShimEnv(
    const std::string& file, std::vector<std::string> settings = {}) {
  settings.push_back("LD_PRELOAD=" + FaultShimPath());
  settings.push_back("VZ_FAULT_FILE=" + file);
  // A sanitizer runtime must otherwise come first in the preload order.
  settings.push_back(AsanOptions("verify_asan_link_order=0"));
  return settings;
}

inline std::optional<std::string> FileText(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// core.xml as the core writes it, with the throttling switch `throttling`.
inline std::string WrittenCoreXml(int throttling) {
  return "<?xml ?>\n<kDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" "
         "Throttling=\"" +
         std::to_string(throttling) + "\" />\n</kDVR>\n";
}

}  // namespace vz::vztest

#endif  // VZ_TESTS_FAULTS_FAULT_SESSION_H_

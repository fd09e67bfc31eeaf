// Running rodere in a sandbox, on the real core or on the fake one.
#ifndef VZ_TESTS_E2E_RODERE_RUN_H_
#define VZ_TESTS_E2E_RODERE_RUN_H_

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"

namespace vz::vztest {

// rodere beside the sandbox's core, where it looks for it, and the sender
// plugin, which sends blocks when a packet asks.
inline std::string InstallRodere(const CoreSandbox& sandbox) {
  const std::string path = sandbox.root() + "/bin/rodere";
  std::filesystem::copy_file(VZ_TEST_RODERE, path);
  std::filesystem::copy_file(VZ_TEST_SENDER_PLUGIN,
                             sandbox.pluginsDir() + "/sender.so");
  return path;
}

// Runs rodere on the fake core, which does `actions`; rodere's options
// first.
inline std::vector<std::string> OnFakeCore(
    std::vector<std::string> options, const std::vector<std::string>& actions) {
  options.insert(options.end(), {"--core", VZ_TEST_FAKE_CORE, "--"});
  options.insert(options.end(), actions.begin(), actions.end());
  return options;
}

}  // namespace vz::vztest

#endif  // VZ_TESTS_E2E_RODERE_RUN_H_

// The summary's tables of the scaling cases (subscribers, start-up by
// plugins, held blocks, forwarding beside plugins): medians per row over the
// rounds of the result files, and the scaling targets.
#ifndef VZ_BENCH_DRIVER_SCALE_SUMMARY_H_
#define VZ_BENCH_DRIVER_SCALE_SUMMARY_H_

#include <string>
#include <vector>

namespace vzbench {

struct TargetList {
  std::vector<std::string> met;
  std::vector<std::string> missed;
};

// Prints the tables on stdout; returns the targets checked. Files without
// scaling lines print nothing.
TargetList PrintScaling(const std::vector<std::string>& paths);

}  // namespace vzbench

#endif  // VZ_BENCH_DRIVER_SCALE_SUMMARY_H_

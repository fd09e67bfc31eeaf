// The test binary's operator new, which throws std::bad_alloc once on
// request, as a full heap would.
#ifndef VZ_TESTS_ENTRY_FAILING_NEW_H_
#define VZ_TESTS_ENTRY_FAILING_NEW_H_

#include <cstddef>

namespace vz::vztest {

// The calling thread's next operator new of at least `bytes` throws; the
// ones after it succeed again.
void FailNextNew(std::size_t bytes = 0);
// Whether that allocation has come (or none was asked for).
bool NewFailed();

}  // namespace vz::vztest

#endif  // VZ_TESTS_ENTRY_FAILING_NEW_H_

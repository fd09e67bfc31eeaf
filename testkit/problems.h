// The faults the harness finds in the plugins it hosts.
#ifndef VZ_TESTKIT_PROBLEMS_H_
#define VZ_TESTKIT_PROBLEMS_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Thread-safe: plugin threads find problems while the test reads them. A
// problem's text lives as long as the Problems.
class Problems {
 public:
  // Records `text` once (a plugin that posts a bad block every second is
  // reported once) and prints it on stderr.
  void Add(const std::string& text) EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);
  // Null past the end.
  const char* At(std::size_t index) const EXCLUDES(mutex_);
  // Marks the first unexpected problem holding `text` as expected, waiting
  // for one until `deadline`; false (said on stderr) when none came.
  bool Expect(const std::string& text,
              std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
  // The problems not expected and not taken before, once each.
  std::vector<std::string> TakeUnexpected() EXCLUDES(mutex_);
  // Whether any problem was not expected.
  bool AnyUnexpected() const EXCLUDES(mutex_);

 private:
  struct Problem {
    std::string text;
    bool expected = false;
    bool taken = false;
  };
  // The first unexpected problem holding `text`, or null.
  Problem* FindUnexpected(const std::string& text) REQUIRES(mutex_);

  mutable Mutex mutex_;
  CondVar added_{&mutex_};
  std::deque<Problem> problems_ GUARDED_BY(mutex_);
};

}  // namespace vz

#endif  // VZ_TESTKIT_PROBLEMS_H_

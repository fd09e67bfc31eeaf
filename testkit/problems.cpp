#include "testkit/problems.h"

#include <cstdio>

namespace vz {

void Problems::Add(const std::string& text) {
  {
    MutexLock lock(&mutex_);
    for (const Problem& problem : problems_) {
      if (problem.text == text) return;
    }
    problems_.push_back({text});
  }
  added_.SignalAll();
  std::fprintf(stderr, "vuzozor testkit: problem: %s\n", text.c_str());
}

std::size_t Problems::size() const {
  MutexLock lock(&mutex_);
  return problems_.size();
}

const char* Problems::At(std::size_t index) const {
  MutexLock lock(&mutex_);
  return index < problems_.size() ? problems_[index].text.c_str() : nullptr;
}

Problems::Problem* Problems::FindUnexpected(const std::string& text) {
  for (Problem& problem : problems_) {
    if (!problem.expected && problem.text.find(text) != std::string::npos) {
      return &problem;
    }
  }
  return nullptr;
}

bool Problems::Expect(const std::string& text,
                      std::chrono::steady_clock::time_point deadline) {
  {
    MutexLock lock(&mutex_);
    for (;;) {
      if (Problem* problem = FindUnexpected(text)) {
        problem->expected = true;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      added_.WaitUntil(&mutex_, deadline);
    }
  }
  std::fprintf(stderr,
               "vuzozor testkit: no problem holding \"%s\" was found in "
               "time\n",
               text.c_str());
  return false;
}

std::vector<std::string> Problems::TakeUnexpected() {
  std::vector<std::string> taken;
  MutexLock lock(&mutex_);
  for (Problem& problem : problems_) {
    if (problem.expected || problem.taken) continue;
    problem.taken = true;
    taken.push_back(problem.text);
  }
  return taken;
}

bool Problems::AnyUnexpected() const {
  MutexLock lock(&mutex_);
  for (const Problem& problem : problems_) {
    // Problems already taken still count.
    if (!problem.expected) return true;
  }
  return false;
}

}  // namespace vz

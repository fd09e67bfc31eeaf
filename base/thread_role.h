// The threads of the core that own state of their own: the main thread (the
// run cycle and the dispatch loop) and the I/O thread (the supervisor
// channel and the monitor).
//
// A role is a capability for the thread-safety analysis: a function that
// only one thread may run says REQUIRES(mainThreadRole) or
// REQUIRES(ioThreadRole), and a member only that thread touches says
// GUARDED_BY(...) the same way. The thread takes its role once, where it starts
// (ScopedThreadRole), and a completion handler, which the analysis cannot
// follow into, asserts it with AssertHeld(). Debug builds check every assertion
// against the thread that took the role; other builds check only that no two
// threads take a role at once.
#ifndef VZ_BASE_THREAD_ROLE_H_
#define VZ_BASE_THREAD_ROLE_H_

#include <atomic>
#include <cassert>
#include <thread>

#include "base/thread_annotations.h"

namespace vz {

class CAPABILITY("role") ThreadRole {
 public:
  explicit constexpr ThreadRole(const char* name) : name_(name) {}
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  // The calling thread takes the role, which no thread may hold now: every
  // build aborts, with a line on standard error, when one does (this thread
  // too). One atomic exchange, once per thread start.
  void Acquire() ACQUIRE() {
    std::thread::id none;
    if (!owner_.compare_exchange_strong(none, std::this_thread::get_id(),
                                        std::memory_order_acq_rel)) {
      TakenTwice(name_);
    }
  }
  void Release() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_release);
  }
  // Debug builds: aborts unless the calling thread holds the role.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) ==
               std::this_thread::get_id() &&
           "called on the wrong thread");
#endif
  }
  const char* name() const { return name_; }

 private:
  [[noreturn]] static void TakenTwice(const char* name);

  const char* const name_;
  std::atomic<std::thread::id> owner_{};
};

class SCOPED_CAPABILITY ScopedThreadRole {
 public:
  explicit ScopedThreadRole(ThreadRole& role) ACQUIRE(role) : role_(role) {
    role_.Acquire();
  }
  ~ScopedThreadRole() RELEASE() { role_.Release(); }
  ScopedThreadRole(const ScopedThreadRole&) = delete;
  ScopedThreadRole& operator=(const ScopedThreadRole&) = delete;

 private:
  ThreadRole& role_;
};

// The two roles of the process.
extern ThreadRole mainThreadRole;
extern ThreadRole ioThreadRole;

}  // namespace vz

#endif  // VZ_BASE_THREAD_ROLE_H_

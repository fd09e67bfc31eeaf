// The harness's I/O thread: runs supervisor packets into the plugins in the
// I/O role, one at a time, as the core's channel does.
#ifndef VZ_TESTKIT_IO_THREAD_H_
#define VZ_TESTKIT_IO_THREAD_H_

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_role.h"

namespace vz {

class IoThread {
 public:
  using Job = std::function<void()>;

  IoThread();
  // Stops the thread (see Stop).
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Any thread but this one: runs `job` on the I/O thread, in the I/O role,
  // after the jobs before it. True once it has returned; false when it did
  // not return within `timeout` (it still runs) or the thread has stopped.
  // `what` names the job while it runs.
  bool Run(Job job, std::string what, std::chrono::milliseconds timeout)
      EXCLUDES(mutex_);
  // What the thread is running now; empty when it waits.
  std::string Running() const EXCLUDES(mutex_);
  // Refuses further jobs, lets the thread finish the one it runs and joins
  // it. Once, from the thread that owns the object.
  void Stop() EXCLUDES(mutex_);

 private:
  struct Pending {
    Job job;
    std::string what;
    bool done = false;
  };
  void Loop() EXCLUDES(mutex_);

  mutable Mutex mutex_;
  CondVar changed_{&mutex_};
  std::deque<std::shared_ptr<Pending>> jobs_ GUARDED_BY(mutex_);
  std::string running_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Started by the constructor, joined by Stop.
  std::thread thread_;
};

}  // namespace vz

#endif  // VZ_TESTKIT_IO_THREAD_H_

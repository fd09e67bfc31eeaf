/*
 * Runs jobs one after another on a single thread while the callers wait. Run queues a job and
 * sleeps until Loop marks it done or the deadline passes; one condition variable serves both
 * directions, so each side checks its own condition again on waking.
 */
#include "testkit/io_thread.h"

#include <utility>

namespace vz {

// Loop may start before the constructor ends, so thread_ has to stay the last member.
IoThread::IoThread() : thread_([this] { Loop(); }) {}

IoThread::~IoThread() { Stop(); }

bool IoThread::Run(Job job, std::string what,
                   std::chrono::milliseconds timeout) {
  // Shared with Loop, which still needs the job after a Run that timed out has returned.
  auto pending = std::make_shared<Pending>();
  pending->job = std::move(job);
  pending->what = std::move(what);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mutex_);
  if (stopping_) return false;
  jobs_.push_back(pending);
  changed_.SignalAll();
  while (!pending->done) {
    if (!changed_.WaitUntil(&mutex_, deadline) &&
        std::chrono::steady_clock::now() >= deadline) {
      return pending->done;
    }
  }
  return true;
}

std::string IoThread::Running() const {
  MutexLock lock(&mutex_);
  return running_;
}

void IoThread::Stop() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  changed_.SignalAll();
  // The check lets Stop be called again, as the destructor does.
  if (thread_.joinable()) thread_.join();
}

void IoThread::Loop() {
  ScopedThreadRole io(ioThreadRole);
  for (;;) {
    std::shared_ptr<Pending> pending;
    {
      MutexLock lock(&mutex_);
      while (jobs_.empty() && !stopping_) {
        changed_.Wait(&mutex_);
      }
      // Jobs queued before the stop are still run: the thread leaves only when the queue is empty.
      if (jobs_.empty()) return;
      pending = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = pending->what;
    }
    // Outside the lock: the job calls into a plugin.
    pending->job();
    {
      MutexLock lock(&mutex_);
      pending->done = true;
      running_.clear();
    }
    changed_.SignalAll();
  }
}

}  // namespace vz

#include "log/log_writer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/thread_label.h"
#include "log/console_line.h"
#include "log/visible_text.h"

namespace vz {

struct LogWriter::State {
  State(int fd, bool colourLines) : console(fd), colour(colourLines) {}

  // Read-only.
  const int console;
  const bool colour;

  Mutex mutex;
  // The writer waits on `wake` for lines or the close; Flush on `idle` for
  // the writer to have written all.
  CondVar wake{&mutex};
  CondVar idle{&mutex};
  enum class Writer { kNotStarted, kRunning, kFailed };
  Writer writer GUARDED_BY(mutex) = Writer::kNotStarted;
  std::thread thread GUARDED_BY(mutex);
  // Reserved to their bounds when the writer starts, so that a line is
  // queued without allocating. Syslog texts each end in a NUL.
  std::string queuedConsole GUARDED_BY(mutex);
  std::string queuedSyslog GUARDED_BY(mutex);
  std::size_t queuedLines GUARDED_BY(mutex) = 0;
  // Dropped since the last batch was taken, and whether they held console
  // lines or syslog texts; and dropped in all.
  uint64_t dropped GUARDED_BY(mutex) = 0;
  bool droppedConsole GUARDED_BY(mutex) = false;
  bool droppedCritical GUARDED_BY(mutex) = false;
  uint64_t droppedTotal GUARDED_BY(mutex) = 0;
  bool writing GUARDED_BY(mutex) = false;   // the writer holds a batch
  bool sleeping GUARDED_BY(mutex) = false;  // the writer waits on `wake`
  bool closing GUARDED_BY(mutex) = false;

  // The writer's thread only: the batch being written.
  std::string writingConsole;
  std::string writingSyslog;
  // The console has failed for good. The writer's thread, or without one
  // the callers'.
  std::atomic<bool> consoleFailed{false};
};

namespace {

using State = LogWriter::State;

void WriteConsole(State& s, std::string_view bytes) {
  while (!bytes.empty() && !s.consoleFailed) {
    const ssize_t n = write(s.console, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the shared description non-blocking; this thread may
      // wait, no other does.
      pollfd ready{s.console, POLLOUT, 0};
      poll(&ready, 1, -1);
      continue;
    }
    // A terminal that hung up, a closed descriptor: no later line would
    // get through either.
    if (s.consoleFailed.exchange(true)) return;
    syslog(LOG_ERR, "console lines are dropped from now on: %s",
           n < 0 ? std::strerror(errno) : "nothing written");
  }
}

void WriteSyslog(const char* text) {
  char visible[kConsoleLineCapacity];
  const std::size_t n = CopyVisible(text, visible, sizeof visible - 1);
  visible[n] = '\0';
  syslog(LOG_CRIT, "%s", visible);
}

// Where the lines went missing: the console, syslog, or both.
void WriteDropLine(State& s, uint64_t dropped, bool console, bool critical) {
  char text[128];
  std::snprintf(text, sizeof text,
                "%" PRIu64
                " log lines dropped: the console or syslog did not take them "
                "in time",
                dropped);
  if (console && !s.consoleFailed) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char line[kConsoleLineCapacity];
    WriteConsole(s, std::string_view(line, FormatConsoleLine(line, utc, "core",
                                                             VZ_LEVEL_WARNING,
                                                             text, s.colour)));
  }
  if (critical) WriteSyslog(text);
}

// Writes what `s` holds in its writing buffers, then empties them.
void WriteBatch(State& s) {
  WriteConsole(s, s.writingConsole);
  for (std::size_t at = 0; at < s.writingSyslog.size();) {
    const char* text = s.writingSyslog.c_str() + at;
    WriteSyslog(text);
    at += std::strlen(text) + 1;
  }
  s.writingConsole.clear();
  s.writingSyslog.clear();
}

void RunWriter(const std::shared_ptr<State>& state) {
  ScopedThreadLabel label("log writer thread");
  State& s = *state;
  for (;;) {
    uint64_t dropped;
    bool console, critical;
    {
      MutexLock lock(&s.mutex);
      s.writing = false;
      s.idle.SignalAll();
      while (!s.closing && s.queuedLines == 0 && s.dropped == 0) {
        s.sleeping = true;
        s.wake.Wait(&s.mutex);
        s.sleeping = false;
      }
      if (s.closing) return;
      s.queuedConsole.swap(s.writingConsole);
      s.queuedSyslog.swap(s.writingSyslog);
      s.queuedLines = 0;
      dropped = s.dropped;
      console = s.droppedConsole;
      critical = s.droppedCritical;
      s.dropped = 0;
      s.droppedConsole = false;
      s.droppedCritical = false;
      s.writing = true;
    }
    WriteBatch(s);
    // The batch went out: the output moves again.
    if (dropped != 0) WriteDropLine(s, dropped, console, critical);
  }
}

// Starts the writer's thread with every signal blocked, so that it neither
// takes signals meant for the process nor has its writes cut short.
// `s` is *state.
void StartWriter(State& s, const std::shared_ptr<State>& state)
    REQUIRES(s.mutex) {
  s.writer = State::Writer::kFailed;
  try {
    s.queuedConsole.reserve(LogWriter::kQueuedBytes);
    s.writingConsole.reserve(LogWriter::kQueuedBytes);
    s.queuedSyslog.reserve(LogWriter::kQueuedSyslogBytes);
    s.writingSyslog.reserve(LogWriter::kQueuedSyslogBytes);
  } catch (const std::bad_alloc&) {
    return;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    s.thread = std::thread(RunWriter, state);
    pthread_setname_np(s.thread.native_handle(), "vz-log");
    s.writer = State::Writer::kRunning;
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

LogWriter::LogWriter(int console, bool colour)
    : state_(std::make_shared<State>(console, colour)) {}

LogWriter::~LogWriter() {
  Flush(kFlushWait);
  State& s = *state_;
  std::thread thread;
  bool stuck;
  {
    MutexLock lock(&s.mutex);
    s.closing = true;
    stuck = s.writing;
    thread.swap(s.thread);
  }
  s.wake.SignalAll();
  if (!thread.joinable()) return;
  // A writer blocked in a write keeps its state alive; the process's exit
  // ends it.
  if (stuck) {
    thread.detach();
  } else {
    thread.join();
  }
}

bool LogWriter::Add(std::string_view console, bool critical,
                    std::string_view syslogText) {
  State& s = *state_;
  {
    MutexLock lock(&s.mutex, MutexLock::kBriefly);
    if (s.writer == State::Writer::kNotStarted) StartWriter(s, state_);
    if (s.writer == State::Writer::kRunning) {
      const bool fits =
          s.queuedLines < kQueuedLines &&
          console.size() <= kQueuedBytes - s.queuedConsole.size() &&
          (!critical ||
           syslogText.size() < kQueuedSyslogBytes - s.queuedSyslog.size());
      if (!fits) {
        ++s.dropped;
        ++s.droppedTotal;
        if (!console.empty()) s.droppedConsole = true;
        if (critical) s.droppedCritical = true;
        return false;
      }
      s.queuedConsole.append(console);
      if (critical) {
        s.queuedSyslog.append(syslogText);
        s.queuedSyslog.push_back('\0');
      }
      ++s.queuedLines;
      if (s.sleeping) s.wake.Signal();
      return true;
    }
  }
  // The writer could not be started: the caller writes, as nothing else
  // could say why.
  WriteConsole(s, console);
  if (critical) WriteSyslog(std::string(syslogText).c_str());
  return true;
}

bool LogWriter::Flush(std::chrono::milliseconds wait) {
  State& s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  MutexLock lock(&s.mutex);
  if (s.writer != State::Writer::kRunning) return true;
  while (s.queuedLines != 0 || s.dropped != 0 || s.writing) {
    if (!s.idle.WaitUntil(&s.mutex, deadline) &&
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
  return true;
}

uint64_t LogWriter::dropped() const {
  MutexLock lock(&state_->mutex);
  return state_->droppedTotal;
}

}  // namespace vz

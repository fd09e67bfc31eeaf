#include "core/signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/thread_role.h"
#include "log/logger.h"

namespace vz {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr int kIgnoredSignals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

constexpr uint32_t Bit(int signal) { return 1u << signal; }
constexpr uint32_t kStopMask = Bit(SIGINT) | Bit(SIGTERM) | Bit(SIGQUIT);

// What the handlers share with the watch. A handler may run on any thread
// at any time, so both are lock-free atomics: `arrived` collects the signals
// not yet taken by the watch, `wakeFd` is the eventfd that wakes it, -1
// until SignalWatch::Start makes it. The eventfd is never closed: a handler
// may still write to it while the process exits.
std::atomic<uint32_t> arrived{0};
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

void Wake() {
  const int fd = wakeFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  const uint64_t one = 1;
  // Full (no one reads any more): the signal is recorded all the same.
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

void RecordSignal(int signal) {
  const int savedErrno = errno;
  arrived.fetch_or(Bit(signal), std::memory_order_acq_rel);
  Wake();
  errno = savedErrno;
}

void DoNothing(int) {}

// SA_RESTART: a signal must not cut short the system call of the thread it
// lands on (a console line being written, a plugin's read).
bool Catch(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

void CatchQuietSignals() {
  // sigaction fails only for an invalid signal number.
  Catch(SIGPIPE, DoNothing);
  for (int signal : kIgnoredSignals) Catch(signal, RecordSignal);
}

SignalWatch::SignalWatch(boost::asio::io_context& io, Logger& logger,
                         std::function<void()> stop)
    : wake_(io), logger_(logger), stop_(std::move(stop)) {}

SignalWatch::~SignalWatch() {
  if (wake_.is_open()) wake_.release();
}

bool SignalWatch::Open() {
  mainThreadRole.AssertHeld();
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    logger_.Log(VZ_LEVEL_CRITICAL, "cannot watch for signals: eventfd: %s",
                std::strerror(errno));
    return false;
  }
  boost::system::error_code error;
  wake_.assign(fd, error);
  if (error) {
    logger_.Log(VZ_LEVEL_CRITICAL, "cannot watch for signals: %s",
                error.message().c_str());
    close(fd);
    return false;
  }
  wakeFd.store(fd, std::memory_order_release);
  return true;
}

void SignalWatch::Start() {
  mainThreadRole.AssertHeld();
  for (int signal : kStopSignals) Catch(signal, RecordSignal);
  // Signals recorded before the descriptor existed.
  if (arrived.load(std::memory_order_acquire) != 0) Wake();
  // The I/O thread does not run yet: this thread stands in for it.
  ScopedThreadRole io(ioThreadRole);
  Arm();
}

void SignalWatch::Arm() {
  ioThreadRole.AssertHeld();
  wake_.async_wait(
      boost::asio::posix::stream_descriptor::wait_read,
      [this](const boost::system::error_code& error) { OnWake(error); });
}

void SignalWatch::OnWake(const boost::system::error_code& error) {
  ioThreadRole.AssertHeld();
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    logger_.Log(VZ_LEVEL_CRITICAL, "signal watch failed: %s",
                error.message().c_str());
    return;
  }
  // Empty the counter first: a signal recorded after the exchange below
  // wakes the watch again.
  uint64_t count = 0;
  ssize_t ignored = read(wake_.native_handle(), &count, sizeof count);
  (void)ignored;
  const uint32_t signals = arrived.exchange(0, std::memory_order_acq_rel);
  for (int signal : kIgnoredSignals) {
    if ((signals & Bit(signal)) == 0 || (logged_ & Bit(signal)) != 0) continue;
    logged_ |= Bit(signal);
    logger_.Log(VZ_LEVEL_WARNING, "ignoring signal SIG%s",
                sigabbrev_np(signal));
  }
  if ((signals & kStopMask) != 0) stop_();
  Arm();
}

}  // namespace vz

#include "core/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "log/log_message.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};
// Written by Stop: not a signal number, it ends the thread.
constexpr unsigned char kEndByte = 0;

// The pipe's ends; the write end is the handler's, which may run on any
// thread at any time. One pipe per process: there is one core.
std::atomic<int> signalPipeRead{-1};
std::atomic<int> signalPipeWrite{-1};

void OnSignal(int signal) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: with the pipe full, a stop is pending already.
  ssize_t written = write(signalPipeWrite.load(), &byte, 1);
  (void)written;
  errno = savedErrno;
}

void SetAction(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // The handler interrupts whatever call the thread that takes the signal is
  // in; a console line written then would be lost.
  action.sa_flags = SA_RESTART;
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

void ClosePipe() {
  close(signalPipeRead.exchange(-1));
  close(signalPipeWrite.exchange(-1));
}

}  // namespace

StopSignals::StopSignals(OnStop onStop) : onStop_(std::move(onStop)) {}

StopSignals::~StopSignals() { Stop(); }

bool StopSignals::Start() {
  mainThreadRole.AssertHeld();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    CORE_LOG(VZ_LEVEL_CRITICAL,
             "stop signals keep their default actions: no pipe: %s",
             std::strerror(errno));
    return false;
  }
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  signalPipeRead = ends[0];
  signalPipeWrite = ends[1];
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    ClosePipe();
    CORE_LOG(VZ_LEVEL_CRITICAL,
             "stop signals keep their default actions: no thread: %s",
             error.what());
    return false;
  }
  SetAction(OnSignal);
  return true;
}

void StopSignals::Stop() {
  if (!thread_.joinable()) return;
  SetAction(SIG_IGN);
  // A full pipe empties: the thread reads on until it finds the end byte.
  while (write(signalPipeWrite.load(), &kEndByte, 1) == -1 &&
         (errno == EAGAIN || errno == EINTR)) {
    usleep(1000);
  }
  thread_.join();
  ClosePipe();
}

void StopSignals::Run() {
  const int fd = signalPipeRead.load();
  for (;;) {
    unsigned char byte = kEndByte;
    const ssize_t n = read(fd, &byte, 1);
    if (n == -1 && errno == EINTR) continue;
    if (n != 1 || byte == kEndByte) return;
    onStop_();
  }
}

// rodere: starts the core and plays its supervisor on the other end of the
// pipe. What a plugin developer runs to drive the core by hand or from tests.
// One thread: a poll loop over the signals, the pipe and the core's console.
// Packets wait in a queue until the pipe has room, so that the core's
// console and blocks are read all the while: a core that logs for each
// packet would otherwise fill its console and stop reading the pipe while
// rodere waits to send.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ipc/packet.h"
#include "tools/rodere/block_text.h"
#include "tools/rodere/console_copy.h"
#include "tools/rodere/core_launch.h"
#include "tools/rodere/options.h"
#include "tools/rodere/pipe_records.h"

namespace rodere {
namespace {

using Clock = std::chrono::steady_clock;

// How long an unfinished console line may wait for its end.
constexpr int kQuietConsoleMs = 200;
// How long the console is copied after the core has exited, at most.
constexpr int kConsoleDrainMs = 1000;

struct Deadline {
  bool armed = false;
  Clock::time_point at;
  void ArmAfter(double seconds) {
    if (seconds < 0) return;
    armed = true;
    at = Clock::now() +
         std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  }
  bool Due() const { return armed && Clock::now() >= at; }
  int MillisecondsLeft() const {
    if (!armed) return -1;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now())
            .count();
    return left < 0 ? 0 : static_cast<int>(left);
  }
};

int ExitStatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// With descriptor 0, 1 or 2 closed, the pipe or the terminal would take its
// number and be mistaken for it in the core.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

class Supervisor {
 public:
  Supervisor(const Options& options, int pipe, LaunchedCore core)
      : options_(options), pipe_(pipe), core_(core.pid) {
    if (core.console >= 0)
      console_ = std::make_unique<ConsoleCopy>(core.console);
  }

  // Runs until the core has exited; returns its exit status.
  int Run(int signals);

 private:
  void SendDue();
  // Sends what is queued while the pipe has room.
  void SendQueued();
  // Says how many queued packets will not go, and why; empties the queue.
  void DropQueued(const char* why);
  void OnSignal(int signo);
  // Prints the records queued on the pipe; closes it at its end.
  void ReadPipe();
  void ClosePipe();
  int PollTimeout() const;
  // After the core's exit: copies its console up to its end.
  void DrainConsole();

  const Options& options_;
  int pipe_;
  const pid_t core_;
  std::unique_ptr<ConsoleCopy> console_;  // null: the core shares our output
  std::vector<uint8_t> record_;
  // Bounded by what it is filled from: the packets file (which the options
  // read within their byte bound) and one stop packet.
  std::deque<Packet> outgoing_;
  Deadline sendAt_, stopAt_, closeAt_;
  // The core closed its end of the pipe itself: it is on its way out.
  bool coreEnded_ = false;
  // Signals that arrived after that and were not passed on.
  int heldSignals_ = 0;
};

int Supervisor::Run(int signals) {
  sendAt_.ArmAfter(options_.delayMs / 1000.0);
  stopAt_.ArmAfter(options_.stopAfter);
  closeAt_.ArmAfter(options_.closeAfter);
  for (;;) {
    SendDue();
    SendQueued();
    const short pipeEvents =
        static_cast<short>(POLLIN | (outgoing_.empty() ? 0 : POLLOUT));
    pollfd fds[3] = {{signals, POLLIN, 0},
                     {pipe_, pipeEvents, 0},
                     {console_ ? console_->fd() : -1, POLLIN, 0}};
    const int ready = poll(fds, 3, PollTimeout());
    if (ready < 0 && errno != EINTR) {
      std::perror("rodere: poll");
      break;
    }
    if (ready == 0 && console_ && console_->HasUnfinished()) {
      console_->WriteUnfinished();
    }
    if (fds[1].revents & ~POLLOUT) ReadPipe();
    if (fds[2].revents != 0 && !console_->CopyAvailable()) console_.reset();
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info;
    if (read(signals, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo != SIGCHLD) {
      OnSignal(static_cast<int>(info.ssi_signo));
      continue;
    }
    int status = 0;
    if (waitpid(core_, &status, WNOHANG) != core_) continue;
    // What the core wrote before it ended is still queued.
    if (pipe_ >= 0) ReadPipe();
    DropQueued("the core has exited");
    DrainConsole();
    return ExitStatusOf(status);
  }
  int status = 0;
  while (waitpid(core_, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitStatusOf(status);
}

Packet StopPacket() {
  Packet stop;
  stop.type = kPacketStop;
  return stop;
}

void Supervisor::SendDue() {
  if (sendAt_.Due()) {
    if (pipe_ >= 0) {
      outgoing_.insert(outgoing_.end(), options_.packets.begin(),
                       options_.packets.end());
    }
    sendAt_.armed = false;
  }
  if (stopAt_.Due()) {
    if (pipe_ >= 0) outgoing_.push_back(StopPacket());
    stopAt_.armed = false;
  }
  if (closeAt_.Due()) {
    ClosePipe();
    closeAt_.armed = false;
  }
}

void Supervisor::SendQueued() {
  while (pipe_ >= 0 && !outgoing_.empty()) {
    const Packet& packet = outgoing_.front();
    switch (TrySendPacket(pipe_, packet.type, packet.target, packet.payload)) {
      case Sent::kFull:
        return;
      case Sent::kSent:
      case Sent::kRefused:
        outgoing_.pop_front();
        break;
      case Sent::kPipeEnded:
        outgoing_.pop_front();
        DropQueued("the pipe has ended");
        return;
    }
  }
}

void Supervisor::DropQueued(const char* why) {
  if (outgoing_.empty()) return;
  std::fprintf(stderr, "rodere: %zu packets not sent: %s\n", outgoing_.size(),
               why);
  outgoing_.clear();
}

void Supervisor::OnSignal(int signo) {
  // A stop packet lets the core close its plugins; without a pipe to carry
  // one, the signal itself is all that is left. It goes ahead of packets
  // still waiting for room; when the last one is still waiting, the core
  // reads no packets, and the signal is passed on.
  const bool stopWaits =
      !outgoing_.empty() && outgoing_.front().type == kPacketStop;
  if (pipe_ >= 0 && !stopWaits) {
    outgoing_.push_front(StopPacket());
    return;
  }
  if (stopWaits) {
    if (kill(core_, signo) != 0) std::perror("rodere: cannot signal the core");
    return;
  }
  // A core that closed its pipe is already stopping, and past its run
  // cycle the signal would kill it: a Ctrl-C that reached both of us at
  // once made a clean stop look like death by SIGINT. A second signal is
  // passed on.
  if (coreEnded_ && heldSignals_++ == 0) return;
  if (kill(core_, signo) != 0) std::perror("rodere: cannot signal the core");
}

void Supervisor::ReadPipe() {
  for (;;) {
    switch (ReceiveRecord(pipe_, record_)) {
      case Received::kRecord:
        if (options_.quiet) break;
        std::printf("%s\n", DescribeBlock(record_.data(), record_.size(),
                                          options_.whole)
                                .c_str());
        std::fflush(stdout);
        break;
      case Received::kNothing:
        return;
      case Received::kEnd:
        // The core closed its end; wait for it to exit.
        coreEnded_ = true;
        ClosePipe();
        return;
    }
  }
}

void Supervisor::ClosePipe() {
  DropQueued("the pipe is closed");
  if (pipe_ >= 0) close(pipe_);
  pipe_ = -1;
}

void Supervisor::DrainConsole() {
  // A terminal passes what was written to its reader a little later, so the
  // copy goes on until the terminal reports that no writer is left. A
  // process the core started may still hold it; that one is not waited for.
  const Deadline end = [] {
    Deadline d;
    d.ArmAfter(kConsoleDrainMs / 1000.0);
    return d;
  }();
  while (console_ && !end.Due()) {
    pollfd fd = {console_->fd(), POLLIN, 0};
    if (poll(&fd, 1, end.MillisecondsLeft()) < 0 && errno != EINTR) break;
    if (fd.revents != 0 && !console_->CopyAvailable()) console_.reset();
  }
  if (console_) console_->WriteUnfinished();
}

int Supervisor::PollTimeout() const {
  int timeout = console_ && console_->HasUnfinished() ? kQuietConsoleMs : -1;
  for (const Deadline* d : {&sendAt_, &stopAt_, &closeAt_}) {
    int left = d->MillisecondsLeft();
    if (left >= 0 && (timeout < 0 || left < timeout)) timeout = left;
  }
  return timeout;
}

}  // namespace
}  // namespace rodere

int main(int argc, char** argv) {
  using namespace rodere;
  OpenStandardDescriptors();
  Options options = ParseOptions(argc, argv);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("rodere: socketpair");
    return 1;
  }
  if (!MarkRecords(pair[0])) return 1;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::perror("rodere: signalfd");
    return 1;
  }

  std::vector<std::string> command = options.core;
  command.insert(command.end(), options.coreArgs.begin(),
                 options.coreArgs.end());
  LaunchedCore core = LaunchCore(command, pair[1], isatty(STDOUT_FILENO) != 1);
  close(pair[1]);
  if (core.pid < 0) return 1;
  if (options.identity) {
    std::string payload = options.name;
    payload += '\0';
    payload += options.version;
    SendPacket(pair[0], kPacketIdentity, 0, payload);
  }
  return Supervisor(options, pair[0], core).Run(signalFd);
}

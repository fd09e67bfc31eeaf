// rodere: starts the core and plays its supervisor on the other end of the
// pipe. What a plugin developer runs to drive the core by hand or from tests.
// One thread: a poll loop over the signals, the pipe and the core's console.
// Packets wait in a queue until the pipe has room, so that the core's
// console and blocks are read all the while: a core that logs for each
// packet would otherwise fill its console and stop reading the pipe while
// rodere waits to send. With --restart, a core that ends without having
// been asked to is started again, on a new pipe and a new terminal.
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
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/packet.h"
#include "tools/rodere/block_text.h"
#include "tools/rodere/console_copy.h"
#include "tools/rodere/core_launch.h"
#include "tools/rodere/crash_report.h"
#include "tools/rodere/log_lines.h"
#include "tools/rodere/options.h"
#include "tools/rodere/pipe_records.h"
#include "tools/rodere/restart_policy.h"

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

// "SIGSEGV"; "signal 40" for one with no abbreviation.
std::string SignalName(int signo) {
  const char* abbreviation = sigabbrev_np(signo);
  if (abbreviation == nullptr) return "signal " + std::to_string(signo);
  return std::string("SIG") + abbreviation;
}

// How one run of the core ended.
struct RunEnd {
  pid_t pid;
  int status;      // as waitpid reports it
  bool stopAsked;  // rodere asked it to stop: a signal or --stop-after
};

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
  // Shows the core's console lines to `report`, which must outlive it.
  Supervisor(const Options& options, int pipe, LaunchedCore core,
             CrashReport& report)
      : options_(options), pipe_(pipe), core_(core.pid) {
    if (core.console >= 0)
      console_ = std::make_unique<ConsoleCopy>(core.console, &report);
  }
  ~Supervisor() {
    if (pipe_ >= 0) close(pipe_);
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs until the core has exited.
  RunEnd Run(int signals);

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
  // A stop signal arrived, or the stop of --stop-after was sent.
  bool stopAsked_ = false;
};

RunEnd Supervisor::Run(int signals) {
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
      ComplainErrno("poll");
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
    return {core_, status, stopAsked_};
  }
  int status = 0;
  while (waitpid(core_, &status, 0) < 0 && errno == EINTR) {
  }
  return {core_, status, stopAsked_};
}

Packet StopPacket() {
  Packet stop;
  stop.type = vz::kPacketStop;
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
    stopAsked_ = true;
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
  Complain(Priority::kWarning, "rodere: %zu packets not sent: %s",
           outgoing_.size(), why);
  outgoing_.clear();
}

void Supervisor::OnSignal(int signo) {
  const bool askedBefore = stopAsked_;
  stopAsked_ = true;
  // A stop packet lets the core close its plugins; without a pipe to carry
  // one, the signal itself is all that is left. It goes ahead of packets
  // still waiting for room; when the last one is still waiting, the core
  // reads no packets, and the signal is passed on. So it is when a stop was
  // asked for before and the core is still running: a core that does not
  // act on the packet is not waited for a second time.
  const bool stopWaits =
      !outgoing_.empty() && outgoing_.front().type == vz::kPacketStop;
  if (pipe_ >= 0 && !stopWaits && !askedBefore) {
    outgoing_.push_front(StopPacket());
    return;
  }
  if (pipe_ >= 0) {
    Say(Priority::kInfo, "rodere: %s: passed on to the core (pid %d)",
        SignalName(signo).c_str(), static_cast<int>(core_));
    if (kill(core_, signo) != 0) ComplainErrno("cannot signal the core");
    return;
  }
  // A core that closed its pipe is already stopping, and past its run
  // cycle the signal would kill it: a Ctrl-C that reached both of us at
  // once made a clean stop look like death by SIGINT. A second signal is
  // passed on.
  if (coreEnded_ && heldSignals_++ == 0) return;
  if (kill(core_, signo) != 0) ComplainErrno("cannot signal the core");
}

void Supervisor::ReadPipe() {
  for (;;) {
    switch (ReceiveRecord(pipe_, record_)) {
      case Received::kRecord:
        if (options_.quiet) break;
        Say(Priority::kInfo, "%s",
            DescribeBlock(record_.data(), record_.size(), options_.whole)
                .c_str());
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

// Starts the core on a new pipe and runs it to its exit; nothing when it
// could not be started.
std::optional<RunEnd> RunCore(const Options& options, int signals,
                              CrashReport& report) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    ComplainErrno("socketpair");
    return std::nullopt;
  }
  if (!MarkRecords(pair[0])) {
    close(pair[0]);
    close(pair[1]);
    return std::nullopt;
  }
  std::vector<std::string> command = options.core;
  command.insert(command.end(), options.coreArgs.begin(),
                 options.coreArgs.end());
  LaunchedCore core = LaunchCore(command, pair[1], isatty(STDOUT_FILENO) != 1);
  close(pair[1]);
  if (core.pid < 0) {
    close(pair[0]);
    return std::nullopt;
  }
  Say(Priority::kInfo, "rodere: started the core (pid %d)",
      static_cast<int>(core.pid));
  if (options.identity) {
    std::string payload = options.name;
    payload += '\0';
    payload += options.version;
    SendPacket(pair[0], vz::kPacketIdentity, 0, payload);
  }
  return Supervisor(options, pair[0], core, report).Run(signals);
}

bool EndedWell(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Logs how the core ended and, unless it ended well, the crash report it
// left.
void ReportExit(const RunEnd& end, const CrashReport& report) {
  const Priority priority = EndedWell(end.status) ? Priority::kInfo
                            : end.stopAsked       ? Priority::kWarning
                                                  : Priority::kErr;
  const char* how =
      end.stopAsked || EndedWell(end.status) ? "" : " unexpectedly";
  if (WIFSIGNALED(end.status)) {
    Say(priority, "rodere: the core (pid %d) was killed%s by %s%s",
        static_cast<int>(end.pid), how,
        SignalName(WTERMSIG(end.status)).c_str(),
        WCOREDUMP(end.status) ? " (core dumped)" : "");
  } else {
    Say(priority, "rodere: the core (pid %d) exited%s with status %d",
        static_cast<int>(end.pid), how, ExitStatusOf(end.status));
  }
  if (EndedWell(end.status)) return;
  for (const std::string& line : report.lines()) {
    Say(Priority::kCrit, "rodere: the core's crash report: %s", line.c_str());
  }
  if (report.linesLeftOut() > 0) {
    Say(Priority::kCrit,
        "rodere: the core's crash report: %zu more lines not kept (%zu at "
        "most)",
        report.linesLeftOut(), CrashReport::kMostLines);
  }
}

enum class Waited { kAll, kStopped, kFailed };

// Waits `delay` unless a stop signal comes first, which it says.
Waited WaitToRestart(int signals, std::chrono::seconds delay) {
  const Clock::time_point end = Clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - Clock::now())
                          .count();
    if (left <= 0) return Waited::kAll;
    pollfd fd = {signals, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      ComplainErrno("poll");
      return Waited::kFailed;
    }
    signalfd_siginfo info;
    if (ready <= 0 || read(signals, &info, sizeof info) != sizeof info) {
      continue;
    }
    if (info.ssi_signo == SIGCHLD) continue;
    Say(Priority::kInfo, "rodere: %s: not restarting the core",
        SignalName(static_cast<int>(info.ssi_signo)).c_str());
    return Waited::kStopped;
  }
}

}  // namespace
}  // namespace rodere

int main(int argc, char** argv) {
  using namespace rodere;
  OpenStandardDescriptors();
  Options options = ParseOptions(argc, argv);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    ComplainErrno("signalfd");
    return 1;
  }

  CrashReport report;
  RestartPolicy restarts(options.restartLimit,
                         std::chrono::seconds(options.restartWindowSeconds));
  for (;;) {
    report.Clear();
    const Clock::time_point started = Clock::now();
    const std::optional<RunEnd> end = RunCore(options, signalFd, report);
    if (!end) return 1;
    ReportExit(*end, report);
    const int status = ExitStatusOf(end->status);
    if (!options.restart || end->stopAsked || EndedWell(end->status)) {
      return status;
    }
    const Clock::time_point now = Clock::now();
    const std::optional<std::chrono::seconds> delay =
        restarts.Next(now, now - started);
    if (!delay) {
      Say(Priority::kCrit,
          "rodere: giving up: the core ended unexpectedly more than %d "
          "times within %ld s (--restart-limit, --restart-window)",
          restarts.limit(), static_cast<long>(restarts.window().count()));
      return status;
    }
    Say(Priority::kWarning,
        "rodere: restarting the core in %ld s (restart %d of at most %d "
        "within %ld s)",
        static_cast<long>(delay->count()), restarts.restartsInWindow(),
        restarts.limit(), static_cast<long>(restarts.window().count()));
    switch (WaitToRestart(signalFd, *delay)) {
      case Waited::kAll:
        break;
      case Waited::kStopped:
        return 0;  // the stop asked for is done
      case Waited::kFailed:
        return status;
    }
  }
}

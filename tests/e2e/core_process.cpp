/*
 * Starts the core as a child process with its descriptors wired to the test: output through a pipe
 * or a pseudo-terminal, errors through a pipe, and on request a socket pair whose number goes on
 * the command line. The constructor opens them all, launches the child, closes the parent's copies
 * of the child's ends and then starts the captures. WaitExit and Stop join those captures after an
 * exit, so text read afterwards is complete. The free functions search files and output and build
 * the packets a test sends through the pair.
 */
#include "tests/e2e/core_process.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vz::vztest {

namespace fs = std::filesystem;

std::string CoreBinaryPath() { return VZ_TEST_CORE_BINARY; }
std::string ProbePluginPath() { return VZ_TEST_PROBE_PLUGIN; }
std::string ClockShimPath() { return VZ_TEST_CLOCK_SHIM; }

CoreSandbox::CoreSandbox() : CoreInstall(CoreBinaryPath(), "vzcore") {}

std::string CoreSandbox::AddProbe(const std::string& name,
                                  const std::string& config,
                                  bool protectedPlugin) {
  std::string path =
      (protectedPlugin ? protectedDir() : pluginsDir()) + "/" + name;
  // A probe of the same name is replaced, so a test may add it again with another configuration.
  fs::copy_file(ProbePluginPath(), path, fs::copy_options::overwrite_existing);
  WriteFile(path + ".conf", config);
  return path;
}

CoreProcess::CoreProcess(const CoreSandbox& sandbox, CoreOptions options) {
  LaunchOptions launch;
  launch.binary = options.binary.empty() ? sandbox.binary() : options.binary;
  launch.workDir =
      options.workDir.empty() ? sandbox.workDir() : options.workDir;
  launch.args = options.args;
  launch.env = options.env;

  int coreEnd = -1;
  if (options.supervisorPipe) {
    int pair[2];
    // SOCK_SEQPACKET keeps record boundaries, so one send arrives as one packet. With
    // close-on-exec on both ends the core does not inherit the test's end, which would hide the
    // hang-up after CloseSupervisor.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    supervisorFd_ = pair[0];
    coreEnd = pair[1];
    if (options.coreSendBuffer != 0 &&
        setsockopt(coreEnd, SOL_SOCKET, SO_SNDBUF, &options.coreSendBuffer,
                   sizeof options.coreSendBuffer) != 0) {
      throw std::runtime_error("SO_SNDBUF failed");
    }
    // While this duplicate is open the test's end sees no hang-up, even after the core has exited.
    if (options.keepCoreEnd) coreEndFd_ = fcntl(coreEnd, F_DUPFD_CLOEXEC, 10);
  }

  int outRead = -1, outWrite = -1;
  if (options.terminal) {
    if (openpty(&outRead, &outWrite, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    // openpty takes no close-on-exec flag, so it is set afterwards.
    fcntl(outRead, F_SETFD, FD_CLOEXEC);
    fcntl(outWrite, F_SETFD, FD_CLOEXEC);
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    outRead = fds[0];
    outWrite = fds[1];
  }
  int errFds[2];
  if (pipe2(errFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  launch.stdoutFd = outWrite;
  launch.stderrFd = errFds[1];

  // The core's end of the pair keeps its number across exec.
  int pipeNumber = -1;
  if (coreEnd != -1) {
    // F_DUPFD gives a copy without close-on-exec, which is what lets it survive the exec. Asking
    // for 10 or above keeps it clear of the standard streams 0 to 2.
    pipeNumber = fcntl(coreEnd, F_DUPFD, 10);
    close(coreEnd);
    launch.args.push_back(std::to_string(pipeNumber));
  }
  try {
    child_ = std::make_unique<ChildProcess>(launch);
  } catch (...) {
    // The captures have not taken over these descriptors yet, so they are closed here before the
    // exception goes on.
    for (int fd : {outRead, outWrite, errFds[0], errFds[1], pipeNumber}) {
      if (fd != -1) close(fd);
    }
    throw;
  }
  // A write end left open in this process would keep the captures from reaching EOF, and the joins
  // in WaitExit and Stop would hang.
  close(outWrite);
  close(errFds[1]);
  if (pipeNumber != -1) close(pipeNumber);
  out_.Start(outRead);
  err_.Start(errFds[0]);
}

CoreProcess::~CoreProcess() {
  child_.reset();  // kills the core if a test left it running
  CloseSupervisor();
  if (coreEndFd_ != -1) close(coreEndFd_);
  // The captures end at EOF once every writer has gone.
}

void CoreProcess::CloseSupervisor() {
  if (supervisorFd_ != -1) close(supervisorFd_);
  // Makes a second call do nothing; the destructor calls this again after a test has, and the old
  // number may belong to another file by then.
  supervisorFd_ = -1;
}

bool CoreProcess::WaitForOutput(const std::string& text, milliseconds timeout,
                                std::size_t from) {
  return out_.WaitFor(text, timeout, from);
}

std::string CoreProcess::Output() { return out_.Text(); }

std::string CoreProcess::Errors() { return err_.Text(); }

void CoreProcess::Signal(int signal) { child_->Signal(signal); }

int CoreProcess::WaitExit(milliseconds timeout) {
  const int status = child_->WaitExit(timeout);
  // After a timeout the core still holds its output open, so a join would block; the captures go
  // on reading and the caller may wait again.
  if (status != -1) {
    // The readers end at EOF once every writer has gone.
    out_.Join();
    err_.Join();
  }
  return status;
}

int CoreProcess::Stop(milliseconds timeout) {
  const int status = child_->Stop(timeout);
  if (status != -1) {
    out_.Join();
    err_.Join();
  }
  return status;
}

std::vector<std::string> LinesWith(const std::string& text,
                                   const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the \n but keeps the \r a terminal adds. An empty needle matches every line,
  // blank ones included.
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

bool SignalUntilStopping(CoreProcess& core, int signal, milliseconds timeout) {
  static constexpr char kStopping[] = "stopping core version";
  core.Signal(signal);
#if defined(__SANITIZE_THREAD__)
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!core.WaitForOutput(kStopping, kResendEvery)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Once the core no longer catches the signal, sending it again could kill the core by the
    // default action in the middle of its stop.
    if (CatchesSignal(core.pid(), signal)) core.Signal(signal);
  }
  return true;
#else
  return core.WaitForOutput(kStopping, timeout);
#endif
}

bool WaitForFileText(const std::string& path, const std::string& text,
                     milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Opened afresh on each pass, so a file created or replaced meanwhile is seen; a missing one
    // reads as empty. The deadline is checked after the search, so a timeout of 0 still looks
    // once.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    if (contents.str().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string SupervisorPacket(uint32_t type, uint32_t target,
                             const std::string& payload) {
  // The length word counts the header too: a payload of 10 bytes gives 26.
  return SupervisorPacketClaiming(static_cast<uint32_t>(16 + payload.size()),
                                  type, target, payload);
}

std::string SupervisorPacketClaiming(uint32_t length, uint32_t type,
                                     uint32_t target,
                                     const std::string& payload) {
  // The words go out in the machine's byte order, with the target before the type, unlike the
  // parameters.
  const uint32_t header[4] = {length, target, type, 0};
  return std::string(reinterpret_cast<const char*>(header), sizeof header) +
         payload;
}

std::string IdentityPacket() {
  // The literal is split because "\01" would be read as one octal escape. The length 10 is 6 + 1 +
  // 3: it keeps the inner NUL and leaves out the final one.
  return SupervisorPacket(7, 0,
                          std::string("rodere\0"
                                      "1.0",
                                      10));
}

bool SendToCore(int fd, const std::string& record) {
  // With MSG_NOSIGNAL a core that has gone makes send fail, where SIGPIPE would end the whole test
  // program.
  return send(fd, record.data(), record.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(record.size());
}

}  // namespace vz::vztest

#include "tests/e2e/core_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vztest {

namespace fs = std::filesystem;

namespace {

// ThreadSanitizer's runtime may hold back for good an asynchronous signal
// that reaches a thread outside the calls it treats as blocking; the stop
// helpers of a TSan build send their signal again after this long.
[[maybe_unused]] constexpr milliseconds kResendEvery(2000);

// Whether `pid` has a handler for `signal` now, so that another one cannot
// kill it.
[[maybe_unused]] bool CatchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      return (caught >> (signal - 1) & 1) != 0;
    }
  }
  return false;
}

}  // namespace

std::string CoreBinaryPath() { return VZ_TEST_CORE_BINARY; }
std::string ProbePluginPath() { return VZ_TEST_PROBE_PLUGIN; }
std::string ClockShimPath() { return VZ_TEST_CLOCK_SHIM; }

CoreSandbox::CoreSandbox() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/vzcore.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = buffer.data();
  fs::create_directories(pluginsDir());
  fs::create_directories(protectedDir());
  fs::create_directories(workDir());
  fs::copy_file(CoreBinaryPath(), binary());
  fs::permissions(binary(), fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
}

CoreSandbox::~CoreSandbox() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string CoreSandbox::AddProbe(const std::string& name,
                                  const std::string& config,
                                  bool protectedPlugin) {
  std::string path =
      (protectedPlugin ? protectedDir() : pluginsDir()) + "/" + name;
  fs::copy_file(ProbePluginPath(), path, fs::copy_options::overwrite_existing);
  WriteFile(path + ".conf", config);
  return path;
}

void CoreSandbox::WriteFile(const std::string& path,
                            const std::string& text) const {
  std::string full = path.empty() || path[0] == '/' ? path : root_ + "/" + path;
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + full);
}

std::string CoreSandbox::ReadFile(const std::string& path) const {
  std::string full = path.empty() || path[0] == '/' ? path : root_ + "/" + path;
  std::ifstream in(full, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

CoreProcess::CoreProcess(const CoreSandbox& sandbox, CoreOptions options) {
  std::string binary = options.binary.empty() ? sandbox.binary() : options.binary;
  std::string workDir =
      options.workDir.empty() ? sandbox.workDir() : options.workDir;

  int coreEnd = -1;
  if (options.supervisorPipe) {
    int pair[2];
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
    if (options.keepCoreEnd) coreEndFd_ = fcntl(coreEnd, F_DUPFD_CLOEXEC, 10);
  }

  int outRead = -1, outWrite = -1;
  if (options.terminal) {
    if (openpty(&outRead, &outWrite, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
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

  // Everything the child needs is built before fork: the test is threaded.
  std::vector<std::string> args{binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // The core's end of the pair keeps its number across exec.
  int pipeNumber = -1;
  if (coreEnd != -1) {
    pipeNumber = fcntl(coreEnd, F_DUPFD, 10);
    close(coreEnd);
    args.push_back(std::to_string(pipeNumber));
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = options.env;
  for (char** var = environ; *var != nullptr; ++var) environment.push_back(*var);
  std::vector<char*> envp;
  for (std::string& var : environment) envp.push_back(var.data());
  envp.push_back(nullptr);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = fork();
  if (pid_ == 0) {
    setsid();
    dup2(devNull, STDIN_FILENO);
    dup2(outWrite, STDOUT_FILENO);
    dup2(errFds[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(devNull);
  close(outWrite);
  close(errFds[1]);
  if (pipeNumber != -1) close(pipeNumber);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  StartCapture(out_, outRead);
  StartCapture(err_, errFds[0]);
}

CoreProcess::~CoreProcess() {
  if (pid_ > 0 && exitStatus_ == -1) {
    kill(pid_, SIGKILL);
    WaitExit(milliseconds(10000));
  }
  CloseSupervisor();
  if (coreEndFd_ != -1) close(coreEndFd_);
  for (Capture* capture : {&out_, &err_}) {
    if (capture->reader.joinable()) capture->reader.join();
    close(capture->fd);
  }
}

void CoreProcess::CloseSupervisor() {
  if (supervisorFd_ != -1) close(supervisorFd_);
  supervisorFd_ = -1;
}

void CoreProcess::StartCapture(Capture& capture, int fd) {
  capture.fd = fd;
  capture.reader = std::thread([this, &capture] {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(capture.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EOF, or EIO once a terminal's last writer closes
      std::lock_guard<std::mutex> lock(mutex_);
      capture.text.append(buffer, static_cast<std::size_t>(n));
      grew_.notify_all();
    }
  });
}

bool CoreProcess::WaitForOutput(const std::string& text, milliseconds timeout,
                                std::size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  return grew_.wait_for(lock, timeout, [&] {
    return out_.text.size() > from && out_.text.find(text, from) != std::string::npos;
  });
}

std::string CoreProcess::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_.text;
}

std::string CoreProcess::Errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_.text;
}

void CoreProcess::Signal(int signal) {
  if (pid_ > 0 && exitStatus_ == -1) kill(pid_, signal);
}

int CoreProcess::WaitExit(milliseconds timeout) {
  if (exitStatus_ != -1) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status)
                                      : 128 + WTERMSIG(status);
      // The readers end at EOF once every writer has gone.
      for (Capture* capture : {&out_, &err_}) {
        if (capture->reader.joinable()) capture->reader.join();
      }
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

int CoreProcess::Stop(milliseconds timeout) {
  Signal(SIGTERM);
#if defined(__SANITIZE_THREAD__)
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = WaitExit(kResendEvery);
    if (status != -1 || std::chrono::steady_clock::now() >= deadline) {
      return status;
    }
    if (CatchesSignal(pid_, SIGTERM)) Signal(SIGTERM);
  }
#else
  return WaitExit(timeout);
#endif
}

std::vector<std::string> LinesWith(const std::string& text,
                                   const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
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
  return SupervisorPacketClaiming(static_cast<uint32_t>(16 + payload.size()),
                                  type, target, payload);
}

std::string SupervisorPacketClaiming(uint32_t length, uint32_t type,
                                     uint32_t target,
                                     const std::string& payload) {
  const uint32_t header[4] = {length, target, type, 0};
  return std::string(reinterpret_cast<const char*>(header), sizeof header) +
         payload;
}

std::string IdentityPacket() {
  return SupervisorPacket(7, 0, std::string("rodere\0" "1.0", 10));
}

bool SendToCore(int fd, const std::string& record) {
  return send(fd, record.data(), record.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(record.size());
}

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace vztest

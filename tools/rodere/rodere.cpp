// rodere: starts the core and plays its supervisor on the other end of the
// pipe. What a plugin developer runs to drive the core by hand or from tests.
#include <fcntl.h>
#include <getopt.h>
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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/packet.h"

namespace {

const char kUsage[] =
    "Usage: %s [options] [--] [core arguments...]\n"
    "Starts the core with one end of a sequenced-packet socket pair and acts\n"
    "as its supervisor on the other end. Exits with the core's exit status.\n"
    "\n"
    "  -c, --core PATH             core executable (default: vuzozor beside "
    "rodere)\n"
    "  -n, --name NAME             file name in the identity packet\n"
    "                              (default: rodere's own file name)\n"
    "  -V, --identity-version TXT  version in the identity packet (default "
    "19.09.1.0)\n"
    "      --no-identity           send no identity packet (the core then "
    "waits\n"
    "                              10 seconds before opening its plugins)\n"
    "  -s, --send TYPE:TARGET[:PAYLOAD]\n"
    "                              send a packet once the core runs "
    "(repeatable);\n"
    "                              numbers in C syntax (0x.. or decimal), the\n"
    "                              payload as text\n"
    "  -f, --packets FILE          send the packets of FILE, one\n"
    "                              \"TYPE TARGET [PAYLOAD]\" a line ('#' "
    "comments)\n"
    "  -d, --delay MS              wait MS milliseconds before sending those "
    "(0)\n"
    "      --stop-after SEC        send a stop packet after SEC seconds\n"
    "      --close-after SEC       close the pipe after SEC seconds, as if "
    "the\n"
    "                              supervisor had gone away\n"
    "  -q, --quiet                 do not print the blocks plugins send\n"
    "  -h, --help                  this text\n"
    "\n"
    "Ctrl-C, SIGINT and SIGTERM send the core a stop packet. Every block a "
    "plugin\n"
    "sends is printed as its length, the header words it starts with and the\n"
    "first bytes in hex.\n";

struct Packet {
  uint32_t type = 0;
  uint32_t target = 0;
  std::string payload;
};

struct Options {
  std::string core;
  std::string name;
  std::string version = "19.09.1.0";
  bool identity = true;
  std::vector<Packet> packets;
  long delayMs = 0;
  double stopAfter = -1;
  double closeAfter = -1;
  bool quiet = false;
  std::vector<std::string> coreArgs;
};

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string OwnPath(const char* argv0) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return argv0;
  path[n] = '\0';
  return path;
}

bool ParsePacket(const std::string& text, char separator, Packet& packet) {
  std::size_t first = text.find(separator);
  if (first == std::string::npos) return false;
  std::size_t second = text.find(separator, first + 1);
  char* end = nullptr;
  packet.type = static_cast<uint32_t>(std::strtoul(text.c_str(), &end, 0));
  if (end != text.c_str() + first) return false;
  std::string target =
      text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                         : second - first - 1);
  packet.target = static_cast<uint32_t>(std::strtoul(target.c_str(), &end, 0));
  if (target.empty() || *end != '\0') return false;
  packet.payload = second == std::string::npos ? "" : text.substr(second + 1);
  return true;
}

bool ReadPacketFile(const std::string& path, std::vector<Packet>& packets) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // "TYPE TARGET PAYLOAD...": the payload is the rest of the line.
    std::istringstream words(line);
    std::string type, target;
    words >> type >> target;
    std::string payload;
    std::getline(words >> std::ws, payload);
    Packet packet;
    if (!ParsePacket(type + ":" + target + ":" + payload, ':', packet)) {
      std::fprintf(stderr, "rodere: bad packet line: %s\n", line.c_str());
      return false;
    }
    packets.push_back(packet);
  }
  return true;
}

// Exits on a usage error.
Options ParseOptions(int argc, char** argv) {
  enum { kNoIdentity = 1000, kStopAfter, kCloseAfter };
  static const option kLong[] = {
      {"core", required_argument, nullptr, 'c'},
      {"name", required_argument, nullptr, 'n'},
      {"identity-version", required_argument, nullptr, 'V'},
      {"no-identity", no_argument, nullptr, kNoIdentity},
      {"send", required_argument, nullptr, 's'},
      {"packets", required_argument, nullptr, 'f'},
      {"delay", required_argument, nullptr, 'd'},
      {"stop-after", required_argument, nullptr, kStopAfter},
      {"close-after", required_argument, nullptr, kCloseAfter},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options options;
  const std::string self = OwnPath(argv[0]);
  options.core = DirectoryOf(self) + "/vuzozor";
  options.name = BaseName(self);
  for (int c; (c = getopt_long(argc, argv, "+c:n:V:s:f:d:qh", kLong,
                               nullptr)) != -1;) {
    Packet packet;
    switch (c) {
      case 'c':
        options.core = optarg;
        break;
      case 'n':
        options.name = optarg;
        break;
      case 'V':
        options.version = optarg;
        break;
      case kNoIdentity:
        options.identity = false;
        break;
      case 's':
        if (!ParsePacket(optarg, ':', packet)) {
          std::fprintf(stderr,
                       "rodere: bad packet: %s (want TYPE:TARGET[:PAYLOAD])\n",
                       optarg);
          std::exit(2);
        }
        options.packets.push_back(packet);
        break;
      case 'f':
        if (!ReadPacketFile(optarg, options.packets)) {
          std::fprintf(stderr, "rodere: cannot read packets from %s\n", optarg);
          std::exit(2);
        }
        break;
      case 'd':
        options.delayMs = std::strtol(optarg, nullptr, 10);
        break;
      case kStopAfter:
        options.stopAfter = std::strtod(optarg, nullptr);
        break;
      case kCloseAfter:
        options.closeAfter = std::strtod(optarg, nullptr);
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        std::printf(kUsage, argv[0]);
        std::exit(0);
      default:
        std::fprintf(stderr, kUsage, argv[0]);
        std::exit(2);
    }
  }
  for (int i = optind; i < argc; ++i) options.coreArgs.push_back(argv[i]);
  return options;
}

bool SendPacket(int fd, uint32_t type, uint32_t target,
                const std::string& payload) {
  std::string record(16, '\0');
  const uint32_t header[4] = {static_cast<uint32_t>(16 + payload.size()),
                              target, type, 0};
  std::memcpy(record.data(), header, sizeof header);
  record += payload;
  ssize_t n;
  do {
    n = send(fd, record.data(), record.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(record.size());
}

void PrintBlock(const uint8_t* bytes, std::size_t length) {
  std::printf("rodere: block of %zu bytes", length);
  if (length >= 16) {
    uint32_t header[4];
    std::memcpy(header, bytes, sizeof header);
    std::printf(" (length %u target 0x%08x type %u)", header[0], header[1],
                header[2]);
  }
  std::printf(":");
  for (std::size_t i = 0; i < length && i < 32; ++i)
    std::printf(" %02x", bytes[i]);
  std::printf(length > 32 ? " ...\n" : "\n");
  std::fflush(stdout);
}

pid_t StartCore(const Options& options, int coreEnd) {
  std::vector<std::string> args{options.core};
  args.insert(args.end(), options.coreArgs.begin(), options.coreArgs.end());
  args.push_back(std::to_string(coreEnd));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(options.core.c_str(), argv.data());
    std::fprintf(stderr, "rodere: cannot run %s: %s\n", options.core.c_str(),
                 std::strerror(errno));
    _exit(127);
  }
  return pid;
}

using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
    std::perror("rodere: socketpair");
    return 1;
  }
  int pipe = pair[0];
  fcntl(pipe, F_SETFD, FD_CLOEXEC);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

  pid_t core = StartCore(options, pair[1]);
  close(pair[1]);
  if (core < 0) {
    std::perror("rodere: fork");
    return 1;
  }
  if (options.identity) {
    std::string payload = options.name;
    payload += '\0';
    payload += options.version;
    SendPacket(pipe, kPacketIdentity, 0, payload);
  }

  Deadline sendAt, stopAt, closeAt;
  sendAt.ArmAfter(options.delayMs / 1000.0);
  stopAt.ArmAfter(options.stopAfter);
  closeAt.ArmAfter(options.closeAfter);
  std::vector<uint8_t> record(kMaxPacketLength + 1);

  for (;;) {
    if (sendAt.Due()) {
      for (const Packet& packet : options.packets) {
        SendPacket(pipe, packet.type, packet.target, packet.payload);
      }
      sendAt.armed = false;
    }
    if (stopAt.Due()) {
      SendPacket(pipe, kPacketStop, 0, "");
      stopAt.armed = false;
    }
    if (closeAt.Due() && pipe != -1) {
      close(pipe);
      pipe = -1;
      closeAt.armed = false;
    }

    int timeout = -1;
    for (const Deadline* d : {&sendAt, &stopAt, &closeAt}) {
      int left = d->MillisecondsLeft();
      if (left >= 0 && (timeout < 0 || left < timeout)) timeout = left;
    }
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {pipe, POLLIN, 0}};
    int ready = poll(fds, pipe == -1 ? 1 : 2, timeout);
    if (ready < 0 && errno != EINTR) {
      std::perror("rodere: poll");
      break;
    }

    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) {
          int status = 0;
          if (waitpid(core, &status, WNOHANG) == core)
            return ExitStatusOf(status);
        } else if (pipe != -1) {
          SendPacket(pipe, kPacketStop, 0, "");
        }
      }
    }
    if (pipe != -1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = recv(pipe, record.data(), record.size(), 0);
      if (n > 0) {
        if (!options.quiet)
          PrintBlock(record.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The core closed its end; wait for it to exit.
        close(pipe);
        pipe = -1;
      }
    }
  }
  int status = 0;
  waitpid(core, &status, 0);
  return ExitStatusOf(status);
}

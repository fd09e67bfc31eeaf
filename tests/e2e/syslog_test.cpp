// Critical lines reach syslog. The core runs in a private mount namespace in
// which /dev/log is the test's own datagram socket; nothing outside it sees
// the change.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"

namespace vz::vztest {
namespace {

// $1: a scratch directory, $2: the test's socket, $3: the core. Over /dev an
// overlay is mounted so that /dev/log can be made even where it is absent;
// where that fails, a bind mount over an existing /dev/log will do.
const char kWrapper[] = R"(
fail() { echo "syslog sandbox: $1" >&2; exit 77; }
mount -t tmpfs tmpfs "$1" || fail "cannot mount a tmpfs"
mkdir "$1/up" "$1/work" || fail "cannot make overlay directories"
if mount -t overlay overlay -o "lowerdir=/dev,upperdir=$1/up,workdir=$1/work" /dev; then
  rm -f /dev/log && ln -s "$2" /dev/log || fail "cannot link /dev/log"
elif [ -e /dev/log ]; then
  mount --bind "$2" /dev/log || fail "cannot bind over /dev/log"
else
  fail "cannot put a socket at /dev/log"
fi
exec "$3"
)";

class SyslogSocket {
 public:
  explicit SyslogSocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
      throw std::runtime_error("cannot make a socket at " + path);
    }
    path.copy(address.sun_path, path.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path);
    }
  }
  ~SyslogSocket() { close(fd_); }

  // The next datagram, if one comes within `timeout`.
  std::optional<std::string> Receive(milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

// The core, started through unshare so that its /dev/log is `socket`.
CoreOptions WithPrivateDevLog(const CoreSandbox& sandbox,
                              const std::string& socket) {
  const std::string scratch = sandbox.root() + "/syslog";
  std::filesystem::create_directory(scratch);
  return {.args = {"--mount", "--propagation", "private", "sh", "-c", kWrapper,
                   "sh", scratch, socket, sandbox.binary()},
          .binary = "/usr/bin/unshare"};
}

// Why a core that ended without a datagram had no private /dev/log, if so.
std::optional<std::string> NoPrivateDevLog(CoreProcess& core) {
  if (core.WaitExit(milliseconds(0)) == -1) return std::nullopt;
  const std::string why = core.Errors();
  if (why.find("syslog sandbox:") != std::string::npos ||
      why.find("unshare") != std::string::npos) {
    return why;
  }
  return std::nullopt;
}

TEST(Syslog, OnlyLevelHundredReachesSyslogAsCritical) {
  if (!std::filesystem::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "no /usr/bin/unshare (util-linux) for a private /dev/log";
  }
  CoreSandbox sandbox;
  SyslogSocket syslog(sandbox.root() + "/log");
  sandbox.AddProbe("probe.so",
                   "id 0x100\n"
                   "on Open log 0 level 0\n"
                   "on Open log 25 level 25\n"
                   "on Open log 50 level 50\n"
                   "on Open log 99 level 99\n"
                   "on Open log 101 level 101\n"
                   "on Open log -1 level -1\n"
                   "on Open log 100 50% done %s %d\n"
                   "on Open log 100 last\n");
  CoreProcess core(sandbox,
                   WithPrivateDevLog(sandbox, sandbox.root() + "/log"));

  std::vector<std::string> received;
  auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  while (received.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto datagram = syslog.Receive(milliseconds(50))) {
      received.push_back(*datagram);
    } else if (core.WaitExit(milliseconds(0)) != -1) {
      break;
    }
  }
  if (received.empty()) {
    if (auto why = NoPrivateDevLog(core)) {
      GTEST_SKIP() << "no private /dev/log here: " << *why;
    }
  }
  EXPECT_EQ(core.Stop(), 0) << core.Errors();
  // Whatever the core sent before it ended is queued by now.
  while (auto datagram = syslog.Receive(milliseconds(0))) {
    received.push_back(*datagram);
  }

  // Priority 10 is LOG_CRIT in the user facility; the default identity is the
  // program's name.
  ASSERT_EQ(received.size(), 2u) << testing::PrintToString(received);
  const std::string texts[] = {"50% done %s %d", "last"};
  for (int i = 0; i < 2; ++i) {
    const std::string& datagram = received[i];
    const std::string tail = " vuzozor: " + texts[i];
    EXPECT_EQ(datagram.rfind("<10>", 0), 0u) << datagram;
    ASSERT_GE(datagram.size(), tail.size()) << datagram;
    EXPECT_EQ(datagram.substr(datagram.size() - tail.size()), tail);
  }
  EXPECT_EQ(core.Output(), "");
}

// A syslog daemon that takes nothing: its socket's queue is full after a few
// lines. The core starts, stops, and counts what it could not send.
TEST(Syslog, AFullDevLogHoldsUpNeitherTheStartNorTheStop) {
  if (!std::filesystem::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "no /usr/bin/unshare (util-linux) for a private /dev/log";
  }
  constexpr int kLines = 5000;  // more than the writer's queue holds
  CoreSandbox sandbox;
  SyslogSocket syslog(sandbox.root() + "/log");
  sandbox.AddProbe("probe.so", "id 0x100\non Open repeat " +
                                   std::to_string(kLines) +
                                   " log 100 critical line\n");
  CoreProcess core(sandbox,
                   WithPrivateDevLog(sandbox, sandbox.root() + "/log"));
  const bool started = WaitForFileText(sandbox.workDir() + "/plugins.xml",
                                       "probe.so", kStepWait);
  if (!started) {
    if (auto why = NoPrivateDevLog(core)) {
      GTEST_SKIP() << "no private /dev/log here: " << *why;
    }
  }
  ASSERT_TRUE(started) << core.Errors();

  // Read now, the socket lets the writer go on, and it says what it left:
  // each line is sent or counted.
  long printed = 0, dropped = 0;
  const std::string kDropped = " log lines dropped: ";
  auto deadline = std::chrono::steady_clock::now() + kStepWait;
  while (printed + dropped < kLines &&
         std::chrono::steady_clock::now() < deadline) {
    auto datagram = syslog.Receive(milliseconds(50));
    if (!datagram) continue;
    if (datagram->find("critical line") != std::string::npos) ++printed;
    const std::size_t at = datagram->find(kDropped);
    if (at == std::string::npos) continue;
    const std::size_t from = datagram->rfind(' ', at - 1) + 1;
    dropped += std::stol(datagram->substr(from, at - from));
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(printed + dropped, kLines);
  EXPECT_EQ(core.Stop(), 0) << core.Errors();
  // Standard output is no terminal: the count went to syslog only.
  EXPECT_EQ(core.Output(), "");
}

}  // namespace
}  // namespace vz::vztest

// The supervisor-channel case: this process is the supervisor on a
// sequenced-packet socket pair. "in": it sends packets that the core forwards
// to the bench channel plugin's IOCTL; "out": the plugin sends blocks that
// this process receives. Timed from the first packet (or the order to send)
// to the last one's arrival. With --plugins n the channel plugin is the last
// of n plugins (the others tiny ones that take no packets), and the line's
// kind is "forward", with plugins=n.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "bench/channel_protocol.h"
#include "bench/driver/cases.h"
#include "bench/driver/core_child.h"

namespace vzbench {
namespace {

constexpr uint32_t kBufferSize = 65536;
constexpr uint64_t kCreditEvery = 64;

void SendPacket(int fd, uint32_t command, const void* payload,
                uint32_t payloadSize, uint32_t size = 0,
                uint32_t type = kForwardedType) {
  std::vector<unsigned char> packet(
      std::max<uint32_t>(size, sizeof(Header) + payloadSize), 0x5a);
  const Header header{static_cast<uint32_t>(packet.size()), kChannelTarget,
                      type, command};
  std::memcpy(packet.data(), &header, sizeof header);
  if (payloadSize != 0)
    std::memcpy(packet.data() + sizeof header, payload, payloadSize);
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(packet.size())) {
    throw std::runtime_error("send to the core failed");
  }
}

// What the core sends, cut into packets by their length words.
class Receiver {
 public:
  explicit Receiver(int fd) : fd_(fd), buffer_(kBufferSize) {}

  // The next packet; false after timeoutMs without one, or when the pipe
  // closed.
  bool Next(Header& header, std::vector<unsigned char>& payload,
            int timeoutMs) {
    for (;;) {
      if (fill_ >= sizeof header) {
        std::memcpy(&header, buffer_.data(), sizeof header);
        if (header.length < sizeof header || header.length > kBufferSize) {
          throw std::runtime_error("bad packet from the core");
        }
        if (fill_ >= header.length) {
          payload.assign(buffer_.begin() + sizeof header,
                         buffer_.begin() + header.length);
          fill_ -= header.length;
          std::memmove(buffer_.data(), buffer_.data() + header.length, fill_);
          return true;
        }
      }
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, timeoutMs) <= 0) return false;
      const ssize_t n =
          recv(fd_, buffer_.data() + fill_, kBufferSize - fill_, 0);
      if (n <= 0) return false;
      fill_ += static_cast<uint32_t>(n);
    }
  }

  // Counts data packets without copying them out; true once `count` arrived.
  bool CountData(uint64_t count, uint64_t& seen, int supervisor) {
    for (;;) {
      while (fill_ >= sizeof(Header)) {
        Header header;
        std::memcpy(&header, buffer_.data(), sizeof header);
        if (header.length < sizeof header || header.length > kBufferSize)
          return false;
        if (fill_ < header.length) break;
        if (header.command == kData && ++seen % kCreditEvery == 0) {
          const Count credit{seen};
          SendPacket(supervisor, kCredit, &credit, sizeof credit);
        }
        fill_ -= header.length;
        std::memmove(buffer_.data(), buffer_.data() + header.length, fill_);
      }
      if (seen >= count) return true;
      const ssize_t n =
          recv(fd_, buffer_.data() + fill_, kBufferSize - fill_, 0);
      if (n <= 0) return false;
      fill_ += static_cast<uint32_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
  uint32_t fill_ = 0;
};

bool WaitFor(Receiver& receiver, uint32_t command,
             std::vector<unsigned char>& payload, milliseconds timeout) {
  Header header;
  while (receiver.Next(header, payload, static_cast<int>(timeout.count()))) {
    if (header.command == command) return true;
  }
  return false;
}

void PrintLine(const std::string& kind, const char* dir, uint32_t size,
               uint64_t count, double sec) {
  std::printf(
      "%s impl=core dir=%s size=%u count=%llu sec=%.4f pkt_s=%.0f MB_s=%.1f "
      "ns_per_pkt=%.0f\n",
      kind.c_str(), dir, size, static_cast<unsigned long long>(count), sec,
      count / sec, count * double(size) / sec / 1e6, sec * 1e9 / count);
  std::fflush(stdout);
}

}  // namespace

int RunIpcCase(const Options& options, const Artefacts& artefacts) {
  const std::string dir = options.Text("--dir", "in");
  if (dir != "in" && dir != "out")
    throw OptionError("--dir: \"" + dir + "\" is neither in nor out");
  const uint32_t size =
      static_cast<uint32_t>(options.Integer("--size", 1024, 1, 1 << 20));
  const uint64_t count = static_cast<uint64_t>(
      options.Integer("--count", 100000, 1, int64_t{1} << 40));
  if (size < sizeof(Header) || size > kBufferSize || count == 0) {
    std::fprintf(stderr, "ipc case: --size 16..65536, --count > 0\n");
    return 2;
  }
  const int plugins =
      static_cast<int>(options.Integer("--plugins", 0, 0, 2000));
  // "out": "all" fills each block, as a plugin builds one; "header" writes
  // its header only, the work per send of the raw writer.
  const std::string fill = options.Text("--fill", "all");
  if (fill != "all" && fill != "header")
    throw OptionError("--fill: \"" + fill + "\" is neither all nor header");
  Sandbox sandbox(artefacts.core);
  // Sorted after the tiny plugins' t0001.so ...: last in plugin-list order.
  sandbox.SetPlugins({{artefacts.channel, "z-channel.so"}});
  sandbox.AddTinyPlugins(artefacts.tiny, 1, plugins);
  const std::string suffix = fill == "header" ? "-header" : "";
  const std::string kind =
      plugins == 0 ? "ipc" + suffix
                   : "forward" + suffix + " plugins=" + std::to_string(plugins);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("socketpair");
    return 1;
  }
  const int supervisor = pair[0];
  // A core that stops sending ends the case instead of hanging it.
  timeval patience{kSlowWait.count() / 1000, 0};
  setsockopt(supervisor, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // The core's end keeps its number across exec (F_DUPFD clears CLOEXEC).
  ChildOptions child;
  child.pipeFd = fcntl(pair[1], F_DUPFD, 10);
  close(pair[1]);
  CoreChild core(sandbox, child);
  close(child.pipeFd);

  static const char kIdentity[] =
      "vzbench\0"
      "1.0";
  SendPacket(supervisor, kData, kIdentity, sizeof kIdentity, 0, 7);
  Receiver receiver(supervisor);
  std::vector<unsigned char> payload;
  int status = 1;
  if (!WaitFor(receiver, kReady, payload, kLongWait)) {
    std::fprintf(stderr, "ipc case: the plugin never reported ready\n");
  } else if (dir == "in") {
    const Count expect{count};
    SendPacket(supervisor, kExpect, &expect, sizeof expect);
    std::vector<unsigned char> packet(size, 0x5a);
    const Header header{size, kChannelTarget, kForwardedType, kData};
    std::memcpy(packet.data(), &header, sizeof header);
    const int64_t startedAt = MonotonicNs();
    for (uint64_t i = 0; i < count; ++i) {
      if (send(supervisor, packet.data(), size, MSG_NOSIGNAL) !=
          static_cast<ssize_t>(size)) {
        std::perror("send");
        break;
      }
    }
    Report report{};
    if (WaitFor(receiver, kReport, payload, kSlowWait) &&
        payload.size() >= sizeof report) {
      std::memcpy(&report, payload.data(), sizeof report);
      PrintLine(kind, "in", size, count, (report.endedAt - startedAt) / 1e9);
      status = 0;
    } else {
      std::fprintf(stderr, "ipc case: no report from the plugin\n");
    }
  } else {
    const SendOrder order{count, size,
                          fill == "header" ? kFillHeader : kFillAll};
    const int64_t startedAt = MonotonicNs();
    SendPacket(supervisor, kSend, &order, sizeof order);
    uint64_t seen = 0;
    if (receiver.CountData(count, seen, supervisor)) {
      PrintLine(kind, "out", size, count, (MonotonicNs() - startedAt) / 1e9);
      status = 0;
    } else {
      std::fprintf(stderr, "ipc case: %llu of %llu blocks arrived\n",
                   static_cast<unsigned long long>(seen),
                   static_cast<unsigned long long>(count));
    }
  }
  const int exitStatus = core.Stop(kSlowWait);
  // Closed only now: a pipe lost before the stop would make the core wait a
  // minute before it shuts down.
  close(supervisor);
  if (exitStatus != 0)
    std::fprintf(stderr, "ipc case: core exit status %d\n", exitStatus);
  return status == 0 && exitStatus == 0 ? 0 : 1;
}

}  // namespace vzbench

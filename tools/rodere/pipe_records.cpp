#include "tools/rodere/pipe_records.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ipc/packet.h"
#include "tools/rodere/log_lines.h"

namespace rodere {
namespace {

// One recvmsg: the record's full length (with MSG_TRUNC), and whether it was
// a record at all.
ssize_t ReceiveWithCredentials(int fd, void* buffer, std::size_t size,
                               int flags, bool& isRecord) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec part{buffer, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  // A peer that closed with our packets unread leaves ECONNRESET, reported
  // once and ahead of the records it sent before: those still count.
  do {
    n = recvmsg(fd, &message, flags | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && (errno == EINTR || errno == ECONNRESET));
  isRecord = false;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS) isRecord = true;
    // Descriptors have no place on this pipe; none is kept.
    if (c->cmsg_type == SCM_RIGHTS) {
      // cmsg_len includes the control header, so its size comes off first: 8 bytes of data are two
      // descriptors. A peek delivers descriptors as well, so this runs on both calls.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        close(passed);
      }
    }
  }
  return n;
}

}  // namespace

bool MarkRecords(int fd) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0) {
    return true;
  }
  ComplainErrno("cannot mark the pipe's records (SO_PASSCRED)");
  return false;
}

namespace {

Sent Send(int fd, uint32_t type, uint32_t target, const std::string& payload,
          int flags) {
  const vz::PacketHeader header{
      static_cast<uint32_t>(sizeof(vz::PacketHeader) + payload.size()), target,
      type, 0};
  std::string record(reinterpret_cast<const char*>(&header), sizeof header);
  record += payload;
  ssize_t n;
  do {
    n = send(fd, record.data(), record.size(), MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(record.size())) return Sent::kSent;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kFull;
  const int error = n < 0 ? errno : 0;
  Complain(Priority::kErr, "rodere: cannot send packet type %u to 0x%08x: %s",
           type, target, n < 0 ? std::strerror(error) : "cut short");
  // Too long a packet is this one's fault only.
  return n < 0 && error != EMSGSIZE && error != ENOBUFS ? Sent::kPipeEnded
                                                        : Sent::kRefused;
}

}  // namespace

bool SendPacket(int fd, uint32_t type, uint32_t target,
                const std::string& payload) {
  return Send(fd, type, target, payload, 0) == Sent::kSent;
}

Sent TrySendPacket(int fd, uint32_t type, uint32_t target,
                   const std::string& payload) {
  return Send(fd, type, target, payload, MSG_DONTWAIT);
}

Received ReceiveRecord(int fd, std::vector<uint8_t>& record) {
  bool isRecord = false;
  uint8_t probe;
  ssize_t n = ReceiveWithCredentials(fd, &probe, sizeof probe,
                                     MSG_PEEK | MSG_TRUNC, isRecord);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return Received::kNothing;
  }
  if (n >= 0 && !isRecord) return Received::kEnd;
  if (n >= 0) {
    record.resize(static_cast<std::size_t>(n));
    n = ReceiveWithCredentials(fd, record.data(), record.size(), 0, isRecord);
    if (n == static_cast<ssize_t>(record.size()) && isRecord) {
      return Received::kRecord;
    }
  }
  if (n < 0) {
    ComplainErrno("cannot read the pipe");
  } else {
    Complain(Priority::kErr, "rodere: a record changed between peek and read");
  }
  return Received::kEnd;
}

}  // namespace rodere

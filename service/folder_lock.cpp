#include "service/folder_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error_text.h"

namespace vz {

namespace {

// Holds "<pid>\n"; a longer file is someone else's.
constexpr std::size_t kPidTextBytes = 32;

std::string Failure(const char* step) {
  return std::string(step) + ": " + ErrorText(errno);
}

// The process id at the start of the file, or 0.
pid_t ReadPid(int fd) {
  char text[kPidTextBytes + 1] = {};
  const ssize_t got = pread(fd, text, kPidTextBytes, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || (*end != '\n' && *end != '\0')) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

FolderLock::Result FolderLock::Take(const std::string& path) {
  const int fd = open(
      path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) {
    const bool lacking = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
    error_ = Failure("open");
    return lacking ? Result::kLacking : Result::kFailed;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int lockError = errno;
    if (lockError == EAGAIN || lockError == EACCES) {
      holderPid_ = ReadPid(fd);
      close(fd);
      return Result::kTaken;
    }
    errno = lockError;
    error_ = Failure("lock");
    close(fd);
    return Result::kFailed;
  }
  fd_ = fd;
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0) {
    error_ = Failure("truncate");
  } else if (pwrite(fd, text.data(), text.size(), 0) !=
             static_cast<ssize_t>(text.size())) {
    error_ = Failure("write");
  }
  return Result::kHeld;
}

}  // namespace vz

/*
 * Passes file operations on to the system, repeating open, write, pread and fsync while a signal
 * interrupts them, so callers need no EINTR loop for these. Write and Pread may still move fewer
 * bytes than asked, and failures leave their cause in errno. RemoveFile differs: it returns the
 * error number itself, or 0 once the file is gone.
 */
#include "xml/xml_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vz {

XmlFileSystem* XmlFileSystem::Default() {
  static XmlFileSystem files;
  return &files;
}

int XmlFileSystem::Open(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t XmlFileSystem::Write(int fd, const void* data, std::size_t size) {
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  return written;
}

ssize_t XmlFileSystem::Pread(int fd, void* data, std::size_t size,
                             off_t offset) {
  ssize_t read;
  do {
    read = ::pread(fd, data, size, offset);
  } while (read < 0 && errno == EINTR);
  return read;
}

int XmlFileSystem::Sync(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Not retried: Linux releases the descriptor even when close reports EINTR.
int XmlFileSystem::Close(int fd) { return ::close(fd); }

int XmlFileSystem::Fstat(int fd, struct stat* status) {
  return ::fstat(fd, status);
}

int XmlFileSystem::Stat(const char* path, struct stat* status) {
  return ::stat(path, status);
}

int XmlFileSystem::Unlink(const char* path) { return ::unlink(path); }

int XmlFileSystem::Rename(const char* from, const char* to) {
  return std::rename(from, to);
}

int RemoveFile(XmlFileSystem& files, const char* path) {
  if (files.Unlink(path) == 0) return 0;
  // Saved first, since the Stat below may overwrite errno.
  const int error = errno;
  struct stat status;
  if (error == ENOENT) return 0;
  // A read-only file system may report EROFS even for a name that does not exist; if Stat finds
  // nothing there, the file counts as removed.
  if (error == EROFS && files.Stat(path, &status) != 0 && errno == ENOENT) {
    return 0;
  }
  return error;
}

}  // namespace vz

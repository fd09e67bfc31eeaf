// The system calls of the save and the load, behind a seam for tests.
#ifndef VZ_XML_XML_FILE_SYSTEM_H_
#define VZ_XML_XML_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace vz {

// Each method behaves as the POSIX call it is named after: -1 (or a negative
// count) reports failure with errno set. This class makes the real calls,
// retrying the ones that EINTR can interrupt; tests derive from it to fail
// chosen calls. Stateless, so one object may serve every thread.
class XmlFileSystem {
 public:
  virtual ~XmlFileSystem() = default;

  // The real calls, for the whole life of the process.
  static XmlFileSystem* Default();

  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, std::size_t size);
  virtual ssize_t Pread(int fd, void* data, std::size_t size, off_t offset);
  virtual int Sync(int fd);  // fsync
  virtual int Close(int fd);
  virtual int Fstat(int fd, struct stat* status);
  virtual int Stat(const char* path, struct stat* status);
  virtual int Unlink(const char* path);
  virtual int Rename(const char* from, const char* to);
};

// Unlinks `path` through `files`, a file that is not there counting as
// removed: ENOENT, or EROFS (a read-only file system's answer even for a
// name it does not hold) for a name that stat does not find. 0, or the
// errno of the failed unlink.
int RemoveFile(XmlFileSystem& files, const char* path);

}  // namespace vz

#endif  // VZ_XML_XML_FILE_SYSTEM_H_
